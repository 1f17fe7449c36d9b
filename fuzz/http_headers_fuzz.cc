// The collector of response headers, fed the input line by line as libcurl hands lines over.
// Each "Name: value" line adds one header with the name before the first colon and the value
// without its leading blanks and line end; a status line starts the list again.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "helpers/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t since_status = 0;  // header lines since the last status line
  while (!input.empty()) {
    std::size_t nl = input.find('\n');
    std::string_view line = input.substr(0, nl == std::string_view::npos ? nl : nl + 1);
    input.remove_prefix(line.size());

    helpers::CollectHeaderLine(line, headers);

    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.starts_with("HTTP/")) {
      fuzz::Check(headers.empty(), "a status line left headers of an earlier answer", line);
      since_status = 0;
      continue;
    }
    if (bare.find(':') == std::string_view::npos) {
      fuzz::Check(headers.size() == since_status, "a line without a colon became a header", line);
      continue;
    }
    ++since_status;
    fuzz::Check(headers.size() == since_status, "a header line was not collected", line);
    const auto& [name, value] = headers.back();
    fuzz::Check(name.find(':') == std::string::npos, "a header name holds a colon", name);
    fuzz::Check(bare.substr(0, name.size()) == name, "the name is not the line's start", line);
    fuzz::Check(value.empty() || (value.front() != ' ' && value.front() != '\t'),
                "a value starts with a blank", value);
    fuzz::Check(value.empty() || (value.back() != '\r' && value.back() != '\n'),
                "a value keeps its line end", value);
    fuzz::Check(bare.ends_with(value), "the value is not the line's end", line);
  }
  return 0;
}
