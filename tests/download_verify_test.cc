// The check a download's file passes before it replaces the previous one (the updater's
// signature on Windows), against a real HTTPS server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "https_server.h"
#include "libs/download.h"
#include "platform/platform.h"
#include "test_machine.h"

namespace {

using testing_support::HttpsServer;
using testing_support::TestMachine;

constexpr std::string_view kDir = "C:/Program Files/ZorvekAgent";
constexpr std::string_view kDest = "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe";

class DownloadVerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::MakeDirectories(kDir, 0777));
    machine_.WriteFile(kDest, "previous updater");
    server_.server().Get("/file", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body_, "application/octet-stream");
    });
    server_.Start();
  }
  std::string Url() const { return server_.BaseUrl() + "/file"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(machine_.Host(kDir))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  TestMachine machine_;
  HttpsServer server_;
  std::string body_ = std::string(100000, 'u');
};

TEST_F(DownloadVerifyTest, TheCheckSeesTheWholeFileBeforeItReplacesTheOldOne) {
  std::string seen_path, seen_bytes, destination_then;
  libs::DownloadOptions options;
  options.verify = [&](std::string_view file) -> zorvek::Status {
    seen_path = file;
    seen_bytes = platform::ReadWholeFile(file).value_or("");
    destination_then = platform::ReadWholeFile(kDest).value_or("");
    return {};
  };
  ASSERT_TRUE(libs::DownloadFile(kDest, Url(), options));
  EXPECT_NE(seen_path, kDest);
  EXPECT_EQ(seen_path.rfind(std::string(kDir) + "/", 0), 0u) << "beside the destination";
  EXPECT_TRUE(seen_bytes == body_) << "complete, closed file";
  EXPECT_EQ(destination_then, "previous updater") << "checked before the replacement";
  EXPECT_EQ(machine_.ReadFile(kDest), body_);
  EXPECT_EQ(Entries(), std::vector<std::string>{"zorvekagent-updater.exe"});
}

TEST_F(DownloadVerifyTest, ARefusedFileIsDeletedAndTheOldOneStays) {
  libs::DownloadOptions options;
  options.verify = [](std::string_view) -> zorvek::Status {
    return zorvek::Fail("Refused the downloaded updater: no signature");
  };
  auto st = libs::DownloadFile(kDest, Url(), options);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "Refused the downloaded updater: no signature");
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
  EXPECT_EQ(Entries(), std::vector<std::string>{"zorvekagent-updater.exe"}) << "no leftovers";
}

}  // namespace
