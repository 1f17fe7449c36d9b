// Key and request generation: CreateCSRKEY against `openssl req -newkey rsa:4096` on the same
// machine. RSA prime search time varies a lot from key to key, so both run many times,
// interleaved so that a change in machine load hits both alike. Wall and CPU time are both
// reported: on a busy machine the CPU time is the steadier figure. The openssl figures include
// starting the openssl process (and a shell around it for the wall time); a run of
// `openssl version` measures that cost.
//
// Usage: csr_bench [runs]   (default 20)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "environments/environments.h"
#include "libs/csr.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMachineId =
    "3f9a0c51d2e84b7f6a1c09e5b3d7f2a4c8e16b0d5f9a3e7c2b4d6f8a0c1e3b5d";

struct Stats {
  double mean, median, min, max, stdev;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double mean = std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
  double var = 0;
  for (double x : v) var += (x - mean) * (x - mean);
  std::size_t n = v.size();
  double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {mean, median, v.front(), v.back(),
          n > 1 ? std::sqrt(var / static_cast<double>(n - 1)) : 0.0};
}

void Print(const char* name, const Stats& s) {
  std::printf("%-28s mean %8.1f ms  median %8.1f ms  min %8.1f ms  max %8.1f ms  sd %7.1f ms\n",
              name, s.mean, s.median, s.min, s.max, s.stdev);
}

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Timing {
  double wall_ms = -1;
  double cpu_ms = -1;  // user + system time of the command's processes
};

// Runs a fixed command line under bash's `time`, which reports the child's CPU time too.
Timing TimeCommand(const std::string& command, const std::filesystem::path& report) {
  std::string line =
      "bash -c \"TIMEFORMAT='%3U %3S'; { time " + command + " ; } 2>'" + report.string() + "'\"";
  auto start = Clock::now();
  int rc = std::system(line.c_str());
  auto elapsed = Clock::now() - start;
  if (rc != 0) return {};
  std::ifstream in(report);
  double user = 0, sys = 0;
  if (!(in >> user >> sys)) return {};
  return {Millis(elapsed), (user + sys) * 1000};
}

double CpuMillis(std::clock_t from, std::clock_t to) {
  return 1000.0 * static_cast<double>(to - from) / CLOCKS_PER_SEC;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  if (runs < 1) runs = 1;
  const std::string email(environments::SERVICE_DESK_EMAIL);
  const std::string id(kMachineId);
  // Same key size, digest, subject attributes and extension as ours (openssl's -subj cannot
  // name the private 1.6.9.6969 type; one short attribute does not change the figures).
  const std::string openssl_req =
      "openssl req -newkey rsa:4096 -nodes -sha512 -subj '/C=IT/ST=VA/L=Morvento/"
      "O=Zorvek Informatica SPA/OU=Qestra/CN=" +
      id + "/emailAddress=" + email + "' -addext 'subjectAltName=email:" + email +
      "' -keyout /dev/null -out /dev/null >/dev/null 2>&1";
  const std::string openssl_version = "openssl version >/dev/null 2>&1";
  const std::filesystem::path report = std::filesystem::temp_directory_path() /
                                       ("csr_bench_time_" + std::to_string(std::random_device{}()));

  std::vector<double> ours_wall, ours_cpu, req_wall, req_cpu, version_wall, version_cpu;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    std::clock_t cpu_start = std::clock();
    auto out = libs::CreateCSRKEY(kMachineId);
    ours_cpu.push_back(CpuMillis(cpu_start, std::clock()));
    ours_wall.push_back(Millis(Clock::now() - start));
    if (!out) {
      std::fprintf(stderr, "CreateCSRKEY failed: %s\n", out.error().text.c_str());
      return 1;
    }

    Timing req = TimeCommand(openssl_req, report);
    Timing version = TimeCommand(openssl_version, report);
    if (req.wall_ms < 0 || version.wall_ms < 0) {
      std::fprintf(stderr, "openssl failed (are openssl and bash on PATH?)\n");
      return 1;
    }
    req_wall.push_back(req.wall_ms);
    req_cpu.push_back(req.cpu_ms);
    version_wall.push_back(version.wall_ms);
    version_cpu.push_back(version.cpu_ms);
    std::fprintf(stderr,
                 "run %d/%d: CreateCSRKEY %.0f ms (cpu %.0f), openssl req %.0f ms (cpu %.0f)\n",
                 i + 1, runs, ours_wall.back(), ours_cpu.back(), req.wall_ms, req.cpu_ms);
  }
  std::filesystem::remove(report);

  std::printf("RSA 4096 key + PKCS #10 request, %d runs each, interleaved\n", runs);
  Stats a = Summarise(ours_wall), b = Summarise(req_wall);
  Stats ac = Summarise(ours_cpu), bc = Summarise(req_cpu);
  Print("CreateCSRKEY wall", a);
  Print("openssl req wall", b);
  Print("openssl version wall", Summarise(version_wall));
  Print("CreateCSRKEY cpu", ac);
  Print("openssl req cpu", bc);
  Print("openssl version cpu", Summarise(version_cpu));
  std::printf(
      "ratio CreateCSRKEY / openssl req: wall mean %.2f median %.2f; "
      "cpu mean %.2f median %.2f\n",
      a.mean / b.mean, a.median / b.median, ac.mean / bc.mean, ac.median / bc.median);
  return 0;
}
