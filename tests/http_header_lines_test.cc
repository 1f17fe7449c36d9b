// Collecting the response headers from the lines libcurl hands over, one call per line.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "helpers/http_client.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Feeds the lines one call at a time into a single vector, the way libcurl hands them over, so the
// vector is the only state carried between calls.
Headers Collect(const std::vector<std::string>& lines) {
  Headers headers;
  // The cases show that a status line after a blank line starts the list afresh. A redirect's
  // headers and a proxy tunnel's answer are therefore dropped, while the trailing blank line of
  // the last answer keeps them.
  for (const std::string& line : lines) helpers::CollectHeaderLine(line, headers);
  return headers;
}

TEST(HttpHeaderLinesTest, NameValueLinesOfTheLastAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    Headers want;
  };
  const Case cases[] = {
      {"one answer",
       {"HTTP/1.1 200 OK\r\n", "Content-Type: application/json\r\n", "X-Id:7\r\n", "\r\n"},
       {{"Content-Type", "application/json"}, {"X-Id", "7"}}},
      {"blanks and tabs before the value go, after it stay",
       {"HTTP/2 200\r\n", "A: \t v \r\n"},
       {{"A", "v "}}},
      {"only the first colon splits",
       {"Location: https://h:1/x\r\n"},
       {{"Location", "https://h:1/x"}}},
      {"bare line feeds and no line end", {"A: 1\n", "B: 2"}, {{"A", "1"}, {"B", "2"}}},
      {"empty name and empty value", {": x\r\n", "B:\r\n"}, {{"", "x"}, {"B", ""}}},
      {"lines without a colon are skipped", {"HTTP/1.1 200 OK\r\n", "garbage\r\n", "\r\n"}, {}},
      {"a redirect's headers are dropped",
       {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n", "HTTP/1.1 200 OK\r\n",
        "Content-Type: text/json\r\n", "\r\n"},
       {{"Content-Type", "text/json"}}},
      {"a proxy tunnel's answer is dropped",
       {"HTTP/1.1 200 Connection established\r\n", "Proxy-Agent: p\r\n", "\r\n", "HTTP/2 404\r\n"},
       {}},
  };
  // The comparison is of ordered pairs, so the order of the headers and any duplicates matter.
  for (const Case& c : cases) EXPECT_EQ(Collect(c.lines), c.want) << c.name;
}

}  // namespace
