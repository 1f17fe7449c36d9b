// The reference distribution site, exercised by the installer's own DownloadFile.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "https_server.h"
#include "libs/download.h"
#include "platform/platform.h"
#include "test_machine.h"
#include "tools/refservices/dist_site.h"

namespace {

using testing_support::HttpsServer;
using testing_support::TestMachine;

// Where DownloadFile writes the updater; SetUp, and each case of the switch test, create its
// parent directory on the test machine before any download.
constexpr std::string_view kDest = "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe";
// Text DownloadFile gives when the bytes written differ from the length the site announced; both
// wrong_length cases expect exactly this text.
constexpr std::string_view kMismatch =
    "written bytes mismatch expected file size, download may be corrupted";

// Pairs a test machine, through which downloaded files are read back, with a loopback HTTPS
// server; each test mounts the site once, through Start, with the options it wants.
class DistSiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirectories("C:/Program Files/ZorvekAgent", 0777));
  }
  void Start(const refservices::DistSiteOptions& options) {
    ASSERT_TRUE(refservices::MountDistributionSite(server_.server(), options));
    server_.Start();
  }
  // Path layout is /windows/.../<channel>/<updater name>; the default channel is the site's own
  // default, "quality", as the options test shows.
  std::string UpdaterUrl(std::string_view channel = "quality") const {
    return server_.BaseUrl() + "/windows/zorvekagent/" + std::string(channel) +
           "/zorvekagent-updater.exe";
  }

  TestMachine machine_;
  HttpsServer server_;
};

TEST_F(DistSiteTest, ServesTheUpdaterScriptWithItsLengthAndAnswersTheBaseUrl) {
  Start({});
  ASSERT_TRUE(libs::DownloadFile(kDest, UpdaterUrl()));
  const std::string script = machine_.ReadFile(kDest);
  EXPECT_EQ(script, refservices::DefaultUpdaterScript());
  EXPECT_TRUE(script.starts_with("#!/bin/sh\n"));

  // A raw client that trusts the test CA reaches what DownloadFile never asks for: the base URL
  // and a channel that was not mounted.
  httplib::SSLClient client("localhost", server_.port());
  client.set_ca_cert_path(testing_support::GetTestPki().ca_file.c_str());
  auto res = client.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(client.Get("/windows/zorvekagent/other/zorvekagent-updater.exe")->status, 404);
}

// Fills the three failure switches; wrong_length is a signed offset, here only -1, 0 or +1.
refservices::DistSiteOptions Switches(bool refuse_head, int fail_gets, int wrong_length) {
  refservices::DistSiteOptions options;
  options.refuse_head = refuse_head;
  options.fail_gets = fail_gets;
  options.wrong_length = wrong_length;
  return options;
}

// Each case builds its own machine and server, so the site's switches and anything it counts start
// fresh; the fixture's members stay unused here.
TEST_F(DistSiteTest, FailureSwitchesShowInTheDownload) {
  struct Case {
    const char* name;
    refservices::DistSiteOptions options;
    std::string error;  // empty: the download succeeds
  };
  // Marks where a case text holds the request URL, which contains the server's port and so is
  // filled in per case.
  const std::string url_marker = "{url}";
  // Three failed GETs still end in success while four end in a 503, which pins how many GET
  // attempts DownloadFile makes; a refused HEAD alone fails the download.
  const Case cases[] = {
      {"refuse head", Switches(true, 0, 0),
       "Not-2xx response during HEAD request to {url}: 405 Method Not Allowed"},
      {"three failed gets", Switches(false, 3, 0), ""},
      {"four failed gets", Switches(false, 4, 0),
       "not-2xx response during GET request to {url}: 503 Service Unavailable"},
      {"length plus one", Switches(false, 0, +1), std::string(kMismatch)},
      {"length minus one", Switches(false, 0, -1), std::string(kMismatch)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    ASSERT_TRUE(platform::MakeDirectories("C:/Program Files/ZorvekAgent", 0777));
    HttpsServer server;
    ASSERT_TRUE(refservices::MountDistributionSite(server.server(), c.options));
    server.Start();
    std::string url = server.BaseUrl() + "/windows/zorvekagent/quality/zorvekagent-updater.exe";
    auto st = libs::DownloadFile(kDest, url);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_EQ(machine.ReadFile(kDest), refservices::DefaultUpdaterScript());
    } else {
      ASSERT_FALSE(st);
      std::string expected = c.error;
      if (auto at = expected.find(url_marker); at != std::string::npos) {
        expected.replace(at, url_marker.size(), url);
      }
      EXPECT_EQ(st.error().text, expected);
      // A failed download leaves nothing at the destination, not even a partial file.
      EXPECT_FALSE(machine.Exists(kDest));
    }
  }
}

TEST_F(DistSiteTest, ServesAGivenFileUnderAnotherChannel) {
  testing_support::TempDir dir;
  // 3 MiB plus 17 bytes, so the length is odd and no power-of-two buffer size divides it.
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  // Since 7 and 256 share no factor, i*7 cycles through all 256 byte values, NUL included; e.g.
  // i=37 gives 259, stored as 3. A dropped or shifted byte changes the content.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // The temporary stream is flushed and closed at the end of this statement, before the site reads
  // the file.
  std::ofstream((dir.path() / "updater.bin").string(), std::ios::binary) << payload;
  refservices::DistSiteOptions options;
  options.channel = "beta";
  options.file = (dir.path() / "updater.bin").string();
  Start(options);
  ASSERT_TRUE(libs::DownloadFile(kDest, UpdaterUrl("beta")));
  EXPECT_EQ(machine_.ReadFile(kDest), payload);
}

TEST(DistSiteOptionsTest, ParsesTheDistOptionsAndRefusesNonsense) {
  // Builds Options holding only raw key/value lists; std::less<> lets the map be searched with
  // string_view keys.
  auto parse = [](std::map<std::string, std::vector<std::string>, std::less<>> values) {
    refservices::Options options;
    options.values = std::move(values);
    return refservices::ParseDistSiteOptions(options);
  };
  // dist-port and the other service's enroll-otp don't disturb parsing; with no dist-channel the
  // channel stays "quality".
  auto ok = parse({{"dist-refuse-head", {"true"}},
                   {"dist-fail-gets", {"2"}},
                   {"dist-wrong-length", {"+1"}},
                   {"dist-file", {"/tmp/x"}},
                   {"dist-port", {"28444"}},
                   {"enroll-otp", {"A"}}});
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(ok->refuse_head);
  EXPECT_EQ(ok->fail_gets, 2);
  EXPECT_EQ(ok->wrong_length, 1);
  EXPECT_EQ(ok->file, "/tmp/x");
  EXPECT_EQ(ok->channel, "quality");

  // Each bad value is parsed alone and must fail on its own: a non-number or negative fail count,
  // a wrong_length of 2, "yes" for a flag, an empty file path, a channel holding a slash, and an
  // unknown key with the dist- prefix.
  for (auto bad : std::vector<std::pair<std::string, std::string>>{{"dist-fail-gets", "x"},
                                                                   {"dist-fail-gets", "-1"},
                                                                   {"dist-wrong-length", "2"},
                                                                   {"dist-refuse-head", "yes"},
                                                                   {"dist-file", ""},
                                                                   {"dist-channel", "a/b"},
                                                                   {"dist-unknown", "1"}}) {
    EXPECT_FALSE(parse({{bad.first, {bad.second}}})) << bad.first << "=" << bad.second;
  }
}

}  // namespace
