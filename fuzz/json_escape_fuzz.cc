// The log pipeline's JSON escaping: whatever text goes into a log line, a JSON reader gets
// the same text back, with each byte that is not valid UTF-8 read as U+FFFD, and the line
// stays one line of ASCII-safe JSON.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "libs/json_text.h"
#include "libs/log_format.h"

namespace {

// What a browser-safe, one-line JSON string may not hold raw.
void CheckEscaped(std::string_view json) {
  for (unsigned char c : json) {
    fuzz::Check(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw control, <, > or & in JSON",
                json);
  }
  fuzz::Check(json.find("\xe2\x80\xa8") == std::string_view::npos &&
                  json.find("\xe2\x80\xa9") == std::string_view::npos,
              "raw U+2028 or U+2029 in JSON", json);
  fuzz::Check(fuzz::CleanUtf8(json) == json, "JSON text is not valid UTF-8", json);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = fuzz::AsText(data, size);
  const std::string expected = fuzz::CleanUtf8(input);

  // The string on its own.
  std::string json = libs::JsonString(input);
  CheckEscaped(json);
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  fuzz::Check(parsed.is_string(), "escaped text does not read back as a JSON string", json);
  fuzz::Check(parsed.get<std::string>() == expected, "escaped text reads back changed", json);

  // A whole log line: the input split into message, field key and field value.
  std::size_t a = input.size() / 3, b = 2 * input.size() / 3;
  std::string message(input.substr(0, a)), key(input.substr(a, b - a)), value(input.substr(b));
  libs::Entry entry;
  entry.time = std::chrono::system_clock::time_point(std::chrono::seconds(1687857193));
  entry.level = libs::Level::kWarning;
  entry.message = message;
  entry.fields.emplace(key, libs::JsonString(value));
  libs::UTCFormatter formatter(std::make_unique<libs::JsonLineFormatter>());
  auto line = formatter.Format(entry);
  fuzz::Check(line.has_value(), "the log line could not be formatted");
  fuzz::Check(line->ends_with("}\n") && line->find('\n') == line->size() - 1,
              "the log line is not one line", *line);
  CheckEscaped(std::string_view(*line).substr(0, line->size() - 1));
  auto object = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  fuzz::Check(object.is_object() && object.size() == 4, "the log line is not a 4-member object",
              *line);
  fuzz::Check(object["msg"] == fuzz::CleanUtf8(message), "msg reads back changed", *line);
  fuzz::Check(object["level"] == "warning", "level reads back changed", *line);
  fuzz::Check(object["time"] == "2023-06-27T09:13:13Z", "time reads back changed", *line);
  std::string clean_key = fuzz::CleanUtf8(key);
  if (clean_key == "level" || clean_key == "msg" || clean_key == "time") {
    clean_key = "fields." + clean_key;
  }
  fuzz::Check(object.contains(clean_key) && object[clean_key] == fuzz::CleanUtf8(value),
              "the field reads back changed", *line);
  return 0;
}
