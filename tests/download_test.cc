// DownloadFile against a real HTTPS server on loopback, writing into a stand-in machine.
#include "libs/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "helpers/http_client.h"
#include "https_server.h"
#include "platform/platform.h"
#include "test_machine.h"

namespace {

using namespace std::chrono_literals;
using testing_support::HttpsServer;
using testing_support::TestMachine;

constexpr std::string_view kDir = "C:/Program Files/ZorvekAgent";
constexpr std::string_view kDest = "C:/Program Files/ZorvekAgent/zorvekagent-updater.exe";
constexpr std::string_view kMismatch =
    "written bytes mismatch expected file size, download may be corrupted";

std::string Body(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

struct Seen {
  std::string method;
  std::string user_agent;
  std::chrono::steady_clock::time_point at;
};

class DownloadTest : public ::testing::Test {
 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  void SetUp() override { ASSERT_TRUE(platform::MakeDirectories(kDir, 0777)); }

  // Serves "/file" with `handler` (HEAD requests reach it too, with req.method "HEAD").
  void Serve(Handler handler) {
    server_.server().Get(
        "/file", [this, handler](const httplib::Request& req, httplib::Response& res) {
          {
            std::lock_guard lock(mu_);
            seen_.push_back(
                {req.method, req.get_header_value("User-Agent"), std::chrono::steady_clock::now()});
          }
          handler(req, res);
        });
    server_.Start();
  }

  std::string Url() const { return server_.BaseUrl() + "/file"; }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const Seen& s : seen()) out.push_back(s.method);
    return out;
  }

  // Everything in the program directory, to catch temporary files left behind.
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(machine_.Host(kDir))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  TestMachine machine_;
  HttpsServer server_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

TEST_F(DownloadTest, WritesTheBodyWithOneHeadAndOneGet) {
  const std::string body = Body(100000);
  Serve([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  ASSERT_TRUE(libs::DownloadFile(kDest, Url()));
  EXPECT_EQ(machine_.ReadFile(kDest), body);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zorvekagent-updater.exe"});

  // The installer's User-Agent, the enrollment client's value, on both requests.
  for (const Seen& s : seen()) {
    EXPECT_EQ(s.user_agent, helpers::UserAgent());
    EXPECT_TRUE(s.user_agent.starts_with("ZorvekAgent v/1.15.6-quality.1; ")) << s.user_agent;
    EXPECT_TRUE(s.user_agent.ends_with("; (windows,amd64)")) << s.user_agent;
  }
  // An ordinary file: 0666 as far as the umask lets it.
  mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(machine_.Host(kDest).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DownloadTest, EmptyBodyWithZeroLengthMakesAnEmptyFile) {
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  machine_.WriteFile(kDest, "old updater");
  ASSERT_TRUE(libs::DownloadFile(kDest, Url()));
  EXPECT_EQ(machine_.ReadFile(kDest), "");
}

TEST_F(DownloadTest, ReplacesALongerFileWithoutTrailingBytes) {
  machine_.WriteFile(kDest, std::string(5000, 'O'));
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content("new", "application/octet-stream");
  });
  ASSERT_TRUE(libs::DownloadFile(kDest, Url()));
  EXPECT_EQ(machine_.ReadFile(kDest), "new");
}

TEST_F(DownloadTest, FollowsHttpsRedirectsButNeverToClearText) {
  server_.server().Get(
      "/old", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
  server_.server().Get("/plain", [this](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://localhost:" + std::to_string(server_.port()) + "/file");
  });
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content("moved", "application/octet-stream");
  });
  ASSERT_TRUE(libs::DownloadFile(kDest, server_.BaseUrl() + "/old"));
  EXPECT_EQ(machine_.ReadFile(kDest), "moved");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));

  // The updater runs as the system account: a redirect to plain HTTP is not followed.
  machine_.WriteFile(kDest, "previous updater");
  auto st = libs::DownloadFile(kDest, server_.BaseUrl() + "/plain");
  ASSERT_FALSE(st);
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
  EXPECT_EQ(Methods().size(), 2u) << "nothing reached /file over plain HTTP";
}

TEST_F(DownloadTest, HeadRefusedFourTimesSendsNoGetAndKeepsTheFile) {
  machine_.WriteFile(kDest, "previous updater");
  Serve([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "HEAD") {
      res.status = 405;
      return;
    }
    res.set_content("body", "application/octet-stream");
  });
  auto st = libs::DownloadFile(kDest, Url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Not-2xx response during HEAD request to " + Url() + ": 405 Method Not Allowed");
  EXPECT_EQ(Methods(), std::vector<std::string>(4, "HEAD"));
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
}

TEST_F(DownloadTest, HeadWithoutLengthFailsAsAWrongLengthAndKeepsThePreviousFile) {
  machine_.WriteFile(kDest, "previous updater");
  const std::string body = Body(3000);
  Serve([&](const httplib::Request&, httplib::Response& res) {
    // Chunked: no Content-Length on either answer.
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](std::size_t, httplib::DataSink& sink) {
                                       sink.write(body.data(), body.size());
                                       sink.done();
                                       return true;
                                     });
  });
  auto st = libs::DownloadFile(kDest, Url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, kMismatch);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zorvekagent-updater.exe"});
}

TEST_F(DownloadTest, GetRetriedBackToBackUntilTheFourthSucceeds) {
  std::atomic<int> gets{0};
  Serve([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET" && ++gets <= 3) {
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
    }
    res.set_content("updater", "application/octet-stream");
  });
  ASSERT_TRUE(libs::DownloadFile(kDest, Url()));
  EXPECT_EQ(machine_.ReadFile(kDest), "updater");
  auto all = seen();
  ASSERT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET", "GET", "GET", "GET"}));
  // No pause between attempts: the five requests fit well inside a second.
  EXPECT_LT(all.back().at - all.front().at, 1s);
}

TEST_F(DownloadTest, GetFailingFourTimesGivesTheLastStatusAndLeavesNoFile) {
  Serve([](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "GET") {
      res.status = 503;
      return;
    }
    res.set_content("updater", "application/octet-stream");
  });
  auto st = libs::DownloadFile(kDest, Url());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "not-2xx response during GET request to " + Url() + ": 503 Service Unavailable");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET", "GET", "GET", "GET"}));
  EXPECT_TRUE(DirEntries().empty());
}

// The GET body differs in length from what HEAD announced.
TEST_F(DownloadTest, BodyOfAnotherLengthThanAnnouncedIsRejected) {
  for (int delta : {-1, +1}) {
    SCOPED_TRACE(delta);
    TestMachine machine;
    ASSERT_TRUE(platform::MakeDirectories(kDir, 0777));
    machine.WriteFile(kDest, "previous updater");
    HttpsServer server;
    const std::string announced = Body(1000);
    const std::string served = Body(1000 + delta);
    server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method == "HEAD" ? announced : served, "application/octet-stream");
    });
    server.Start();
    auto st = libs::DownloadFile(kDest, server.BaseUrl() + "/file");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, kMismatch);
    EXPECT_EQ(machine.ReadFile(kDest), "previous updater");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine.Host(kDir)), {}), 1);
  }
}

// A site that sends more than it announced (here without end) is stopped as soon as the
// excess arrives, not after it filled the disk.
TEST_F(DownloadTest, BodyLongerThanAnnouncedIsStoppedWhileItStreams) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "HEAD announced 1000 bytes" : "HEAD announced no length");
    TestMachine machine;
    ASSERT_TRUE(platform::MakeDirectories(kDir, 0777));
    machine.WriteFile(kDest, "previous updater");
    constexpr std::uint64_t kServeAtMost = std::uint64_t{1} << 30;
    std::atomic<std::uint64_t> served{0};
    const std::string chunk = Body(64 * 1024);
    HttpsServer server;
    server.server().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        if (announced) {
          res.set_content(Body(1000), "application/octet-stream");
        } else {
          res.set_chunked_content_provider(
              "application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                sink.done();
                return true;
              });
        }
        return;
      }
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](std::size_t, httplib::DataSink& sink) {
                                         if (served >= kServeAtMost) return false;
                                         if (!sink.write(chunk.data(), chunk.size())) return false;
                                         served += chunk.size();
                                         return true;
                                       });
    });
    server.Start();
    auto start = std::chrono::steady_clock::now();
    auto st = libs::DownloadFile(kDest, server.BaseUrl() + "/file");
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, kMismatch);
    EXPECT_LT(served.load(), std::uint64_t{16} << 20) << "the transfer went on";
    EXPECT_LT(took, 10s);
    EXPECT_EQ(machine.ReadFile(kDest), "previous updater");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine.Host(kDir)), {}), 1);
  }
}

TEST_F(DownloadTest, ConnectionDroppedMidBodyIsNotRetriedAndKeepsTheFile) {
  machine_.WriteFile(kDest, "previous updater");
  const std::string body = Body(200000);
  Serve([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset >= body.size() / 2) return false;  // hang up
                               sink.write(body.data(), body.size() / 2);
                               return true;
                             });
  });
  auto st = libs::DownloadFile(kDest, Url());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("GET " + Url() + ": ")) << st.error().text;
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zorvekagent-updater.exe"});
}

TEST_F(DownloadTest, StalledBodyEndsAtTheStallLimit) {
  machine_.WriteFile(kDest, "previous updater");
  const std::string body = Body(100000);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Serve([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(body.data(), 1000);
                                 return true;
                               }
                               // Go silent until the test is over.
                               std::unique_lock lock(mu);
                               cv.wait_for(lock, 20s, [&] { return release; });
                               return false;
                             });
  });
  auto start = std::chrono::steady_clock::now();
  libs::DownloadOptions options;
  options.stall_limit = 1s;
  auto st = libs::DownloadFile(kDest, Url(), options);
  auto took = std::chrono::steady_clock::now() - start;
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("GET " + Url() + ": ")) << st.error().text;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zorvekagent-updater.exe"});
}

TEST_F(DownloadTest, MissingDirectoryFailsOnceTheGetHasAnswered) {
  Serve([](const httplib::Request&, httplib::Response& res) {
    res.set_content("updater", "application/octet-stream");
  });
  auto st = libs::DownloadFile("C:/Program Files/Missing/zorvekagent-updater.exe", Url());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("open C:/Program Files/Missing/zorvekagent-updater.exe"))
      << st.error().text;
  EXPECT_TRUE(st.error().text.ends_with(": No such file or directory")) << st.error().text;
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_FALSE(machine_.Exists("C:/Program Files/Missing"));
}

TEST_F(DownloadTest, DiskRefusingTheBodyKeepsThePreviousFile) {
  machine_.WriteFile(kDest, "previous updater");
  const std::string body = Body(300000);
  Serve([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  testing_support::FileSizeLimit limit(100000);
  auto st = libs::DownloadFile(kDest, Url());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("write C:/Program Files/ZorvekAgent/"))
      << st.error().text;
  EXPECT_EQ(Methods(), (std::vector<std::string>{"HEAD", "GET"}));
  EXPECT_EQ(machine_.ReadFile(kDest), "previous updater");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"zorvekagent-updater.exe"});
}

TEST_F(DownloadTest, MalformedUrlSendsNothing) {
  Serve(
      [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto st = libs::DownloadFile(kDest, "https://local host:" + std::to_string(server_.port()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(DownloadTest, UnreachableSiteFailsWithTheClientsError) {
  // Nothing listens on the port of a server that was started and stopped.
  int port = 0;
  {
    HttpsServer gone;
    gone.Start();
    port = gone.port();
  }
  auto url = "https://localhost:" + std::to_string(port) + "/file";
  auto st = libs::DownloadFile(kDest, url);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("HEAD " + url + ": ")) << st.error().text;
}

}  // namespace
