// DownloadFile: HEAD for the announced length, GET streamed to disk, byte count checked.
//
// The body goes into a temporary file beside the destination and replaces it only after the
// count matches. The updater is what the scheduled task runs as the system account every
// 30 minutes, so a failed download must never leave a truncated or half-written one behind.
#include "libs/download.h"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>

#include "helpers/curl.h"
#include "helpers/http_client.h"
#include "helpers/http_status.h"
#include "libs/agent_log.h"
#include "platform/platform.h"

namespace libs {
namespace {

constexpr int kAttempts = 4;
constexpr long kMaxRedirects = 10;
constexpr long kReceiveBuffer = 256 * 1024;
constexpr unsigned kFileMode = 0666;  // an ordinary file, not read-only
constexpr std::string_view kMismatch =
    "written bytes mismatch expected file size, download may be corrupted";

// The status line of the latest answer on the handle: redirects, proxy CONNECT answers and
// interim 1xx answers come first, the one that counts comes last.
struct StatusLine {
  long code = 0;
  std::string reason;
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    auto* status = static_cast<StatusLine*>(user);
    status->code = 0;
    status->reason.clear();
    std::size_t pos = line.find(' ');
    if (pos != std::string_view::npos) {
      line.remove_prefix(pos + 1);
      long code = 0;
      std::size_t digits = 0;
      while (digits < line.size() && digits < 3 && line[digits] >= '0' && line[digits] <= '9') {
        code = code * 10 + (line[digits] - '0');
        ++digits;
      }
      status->code = code;
      line.remove_prefix(digits);
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      status->reason = std::string(line);
    }
  }
  return n;
}

// The destination's temporary sibling. It is created on the first byte of a successful
// answer (the destination side is touched only then) and removed on every way out unless
// it was moved into place.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!file_) return;
    (void)file_->Close();
    if (!committed_) (void)platform::RemoveFile(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool opened() const { return file_.has_value(); }
  zorvek::Status Open() {
    auto file = platform::OpenFile(path_, platform::OpenMode::kTruncate, kFileMode);
    if (!file) return std::unexpected(file.error());
    file_.emplace(std::move(*file));
    return {};
  }
  zorvek::Status Write(std::string_view bytes) {
    auto n = file_->Write(bytes);
    if (!n) return std::unexpected(n.error());
    if (*n != bytes.size()) return zorvek::Fail("write " + path_ + ": short write");
    return {};
  }
  zorvek::Status CloseAndMoveTo(std::string_view destination,
                                const std::function<zorvek::Status(std::string_view)>& verify) {
    if (auto closed = file_->Close(); !closed) return closed;
    // Checked closed, as the system will run it; a refused file goes with the destructor.
    if (verify) {
      if (auto accepted = verify(path_); !accepted) return accepted;
    }
    if (auto moved = platform::RenameOver(path_, destination); !moved) return moved;
    committed_ = true;
    return {};
  }

 private:
  std::string path_;
  std::optional<platform::File> file_;
  bool committed_ = false;
};

// Where the GET body goes: discarded for a non-2xx answer, else streamed into the
// temporary file, never held whole.
struct BodySink {
  const StatusLine* status = nullptr;
  TempFile* temp = nullptr;
  std::uint64_t written = 0;
  // The length the HEAD answer announced; no announced length is matched by no byte count.
  std::optional<std::uint64_t> limit;
  bool over_length = false;                 // more bytes came than announced: stopped
  std::optional<zorvek::Error> file_error;  // a local failure: ends the download at once
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * count;
  if (sink->status->code < 200 || sink->status->code > 299) return n;
  // A broken or hostile site must not fill the disk: the body is held to the announced
  // length while it streams, not only counted at the end.
  if (!sink->limit || n > *sink->limit - sink->written) {
    sink->over_length = true;
    return 0;
  }
  if (!sink->temp->opened()) {
    if (auto opened = sink->temp->Open(); !opened) {
      sink->file_error = opened.error();
      return 0;
    }
  }
  if (auto wrote = sink->temp->Write(std::string_view(data, n)); !wrote) {
    sink->file_error = wrote.error();
    return 0;
  }
  sink->written += n;
  return n;
}

// printf-style "%s" filling in one pass, so a "%s" inside a URL stays as it is.
std::string Format(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && arg != args.end()) {
      out += *arg++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

zorvek::Status CheckUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed) return zorvek::Fail("could not parse URL " + url);
  CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (code != CURLUE_OK) {
    return zorvek::Fail("parse \"" + url + "\": " + curl_url_strerror(code));
  }
  return {};
}

// Settings common to both requests: the TLS and routing every client of the installer has
// (verification against the trusted roots, HTTPS only, proxies from the environment, up to
// 10 redirects), the installer's User-Agent, and the stall limit.
void Configure(helpers::CurlEasy& easy, const std::string& url, const DownloadOptions& options,
               StatusLine* status) {
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  helpers::ApplyTlsAndRouting(easy, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, helpers::UserAgent().c_str());
  long stall = static_cast<long>(options.stall_limit.count());
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall < 1 ? 1L : stall);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, status);
  // Larger pieces than libcurl's 16 KiB default: fewer write calls for a large body, still a
  // small fixed amount of memory.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
}

// The HEAD attempts; gives the announced length, -1 when the answer announced none.
zorvek::Result<curl_off_t> HeadLength(helpers::CurlEasy& easy, const std::string& url,
                                      const StatusLine& status) {
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  zorvek::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto done = easy.Perform(); !done) {
      last = zorvek::Error{"HEAD " + url + ": " + done.error().text};
      continue;
    }
    if (status.code == 0) {
      last = zorvek::Error{Format("empty response during HEAD request to %s", {url})};
      continue;
    }
    if (status.code < 200 || status.code > 299) {
      last = zorvek::Error{Format("Not-2xx response during HEAD request to %s: %s",
                                  {url, helpers::StatusWithReason(status.code, status.reason)})};
      continue;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return length;
  }
  return std::unexpected(last);
}

// The GET attempts. A failure before the body started is retried; once the body is being
// written, nothing is retried.
zorvek::Status GetBody(helpers::CurlEasy& easy, const std::string& url, BodySink& sink) {
  curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &sink);
  zorvek::Error last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto done = easy.Perform();
    if (sink.file_error) return std::unexpected(*sink.file_error);
    if (sink.over_length) return zorvek::Fail(std::string(kMismatch));
    if (!done) {
      zorvek::Error error{"GET " + url + ": " + done.error().text};
      if (sink.temp->opened()) return std::unexpected(error);
      last = std::move(error);
      continue;
    }
    long code = sink.status->code;
    if (code == 0) {
      last = zorvek::Error{Format("empty response during GET request to %s", {url})};
      continue;
    }
    if (code < 200 || code > 299) {
      last = zorvek::Error{Format("not-2xx response during GET request to %s: %s",
                                  {url, helpers::StatusWithReason(code, sink.status->reason)})};
      continue;
    }
    // An empty body never reached the sink; the destination still gets its (empty) file.
    if (!sink.temp->opened()) return sink.temp->Open();
    return {};
  }
  return std::unexpected(last);
}

zorvek::Result<std::string> TempPathBeside(std::string_view path) {
  std::array<std::uint8_t, 6> random{};
  if (auto ok = platform::SecureRandom(random); !ok) return std::unexpected(ok.error());
  std::string out(path);
  out += ".part-";
  for (std::uint8_t b : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Logs the duration trace when the call returns, after everything else was released.
struct DurationTrace {
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ~DurationTrace() { TimeTrack(start, "DownloadFile"); }
};

}  // namespace

zorvek::Status DownloadFile(std::string_view path, std::string_view url) {
  return DownloadFile(path, url, DownloadOptions{});
}

zorvek::Status DownloadFile(std::string_view path, std::string_view url,
                            const DownloadOptions& options) {
  DurationTrace trace;
  LogPlain(Level::kTrace, "DownloadFile starting");

  std::string target(url);
  if (auto valid = CheckUrl(target); !valid) return valid;
  auto easy = helpers::CurlEasy::Make();
  if (!easy) return std::unexpected(easy.error());
  StatusLine status;
  Configure(*easy, target, options, &status);

  auto expected = HeadLength(*easy, target, status);
  if (!expected) return std::unexpected(expected.error());

  auto temp_path = TempPathBeside(path);
  if (!temp_path) return std::unexpected(temp_path.error());
  TempFile temp(std::move(*temp_path));
  BodySink sink;
  sink.status = &status;
  sink.temp = &temp;
  if (*expected >= 0) sink.limit = static_cast<std::uint64_t>(*expected);
  if (auto got = GetBody(*easy, target, sink); !got) return got;

  if (*expected < 0 || sink.written != static_cast<std::uint64_t>(*expected)) {
    return zorvek::Fail(std::string(kMismatch));
  }
  return temp.CloseAndMoveTo(path, options.verify);
}

}  // namespace libs
