#include "libs/dsn.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(DsnTest, AcceptsKeyHostPortAndProject) {
  struct Case {
    std::string text, host, port, project, url;
  } cases[] = {
      {std::string("https://") + kKey + "@localhost:28445/42", "localhost", "28445", "42",
       "https://localhost:28445/api/42/envelope/"},
      {std::string("https://") + kKey + "@errors.example.com/7", "errors.example.com", "", "7",
       "https://errors.example.com/api/7/envelope/"},
      {std::string("HTTPS://") + kKey + "@[::1]:9000/1", "[::1]", "9000", "1",
       "https://[::1]:9000/api/1/envelope/"},
  };
  for (const auto& c : cases) {
    auto dsn = libs::ParseDsn(c.text);
    ASSERT_TRUE(dsn) << c.text << ": " << dsn.error().text;
    EXPECT_EQ(dsn->text, c.text);
    EXPECT_EQ(dsn->public_key, kKey);
    EXPECT_EQ(dsn->host, c.host);
    EXPECT_EQ(dsn->port, c.port);
    EXPECT_EQ(dsn->project_id, c.project);
    EXPECT_EQ(libs::EnvelopeUrl(*dsn), c.url);
  }
}

TEST(DsnTest, RefusesEverythingElseWithAReason) {
  const std::string key = kKey;
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"", "empty"},
      {"not a dsn", "not a URL"},
      {"http://" + key + "@localhost/42", "scheme must be https"},
      {"https://localhost/42", "missing public key"},
      {"https://" + key + ":secret@localhost/42", "a secret key is not allowed"},
      {"https://0123456789ABCDEF0123456789abcdef@localhost/42", "32 lower-case hexadecimal"},
      {"https://0123456789abcdef@localhost/42", "32 lower-case hexadecimal"},
      {"https://" + key + "0@localhost/42", "32 lower-case hexadecimal"},
      {"https://" + key + "@/42", "missing host"},
      {"https://" + key + "@local host/42", "invalid host"},
      {"https://" + key + "@localhost:/42", "empty port"},
      {"https://" + key + "@localhost:0/42", "invalid port"},
      {"https://" + key + "@localhost:65536/42", "invalid port"},
      {"https://" + key + "@localhost:+80/42", "invalid port"},
      {"https://" + key + "@[::1/42", "unterminated IPv6"},
      {"https://" + key + "@localhost", "missing project id"},
      {"https://" + key + "@localhost/", "missing project id"},
      {"https://" + key + "@localhost/abc", "decimal number"},
      {"https://" + key + "@localhost/42/", "decimal number"},
      {"https://" + key + "@localhost/sentry/42", "decimal number"},
      {"https://" + key + "@localhost/42?x=1", "query and fragment"},
      {"https://" + key + "@localhost/1234567890123456789", "too long"},
  };
  for (const auto& c : cases) {
    auto dsn = libs::ParseDsn(c.text);
    ASSERT_FALSE(dsn) << c.text;
    EXPECT_EQ(dsn.error().text.rfind("DSN not accepted: ", 0), 0u) << dsn.error().text;
    EXPECT_NE(dsn.error().text.find(c.reason), std::string::npos)
        << c.text << " -> " << dsn.error().text;
  }
}

}  // namespace
