#include "doctor/tar_gz.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

namespace doctor {
namespace {

constexpr std::size_t kBlock = 512;

// An octal number right-aligned in `width` bytes: width-1 digits and a NUL.
bool PutOctal(char* field, std::size_t width, std::uint64_t value) {
  std::array<char, 32> buf{};
  int n = std::snprintf(buf.data(), buf.size(), "%0*llo", static_cast<int>(width - 1),
                        static_cast<unsigned long long>(value));
  if (n < 0 || static_cast<std::size_t>(n) != width - 1) return false;
  std::memcpy(field, buf.data(), width - 1);
  field[width - 1] = '\0';
  return true;
}

struct ZStream {
  z_stream stream{};
  bool deflating = false;
  bool ready = false;
  ~ZStream() {
    if (!ready) return;
    if (deflating) {
      deflateEnd(&stream);
    } else {
      inflateEnd(&stream);
    }
  }
};

}  // namespace

zorvek::Result<std::string> TarArchive(const std::vector<TarEntry>& entries) {
  std::string out;
  for (const TarEntry& e : entries) {
    std::array<char, kBlock> h{};
    std::string_view name = e.name;
    std::string_view prefix;
    if (name.empty()) return zorvek::Fail("tar: empty entry name");
    if (name.size() > 100) {
      // Split at the last '/' that leaves at most 100 bytes of name and 155 of prefix.
      std::size_t cut = std::string_view::npos;
      for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == '/' && name.size() - i - 1 <= 100 && i <= 155 && i > 0) {
          cut = i;
          break;
        }
      }
      if (cut == std::string_view::npos) return zorvek::Fail("tar: name too long: " + e.name);
      prefix = name.substr(0, cut);
      name = name.substr(cut + 1);
    }
    std::copy(name.begin(), name.end(), h.data());  // name[100]
    bool ok = PutOctal(h.data() + 100, 8, 0644) &&  // mode
              PutOctal(h.data() + 108, 8, 0) &&     // uid
              PutOctal(h.data() + 116, 8, 0) &&     // gid
              PutOctal(h.data() + 124, 12, e.data.size()) &&
              PutOctal(h.data() + 136, 12, e.mtime < 0 ? 0 : static_cast<std::uint64_t>(e.mtime));
    if (!ok) return zorvek::Fail("tar: entry too large: " + e.name);
    h[156] = '0';                             // typeflag: regular file
    std::memcpy(h.data() + 257, "ustar", 6);  // magic with its NUL
    std::memcpy(h.data() + 263, "00", 2);     // version
    std::memcpy(h.data() + 265, "root", 4);   // uname
    std::memcpy(h.data() + 297, "root", 4);   // gname
    // std::copy: an empty prefix may have no storage at all, which memcpy must not see.
    std::copy(prefix.begin(), prefix.end(), h.data() + 345);  // prefix[155]
    // The checksum counts its own field as eight blanks.
    std::memset(h.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(h.data() + 148, 8, "%06o", sum);  // six digits, NUL, and the blank stays
    h[155] = ' ';
    out.append(h.data(), h.size());
    out += e.data;
    out.append((kBlock - e.data.size() % kBlock) % kBlock, '\0');
  }
  out.append(2 * kBlock, '\0');
  return out;
}

zorvek::Result<std::string> Gzip(std::string_view data) {
  ZStream z;
  z.deflating = true;
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z.stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return zorvek::Fail("gzip: deflateInit2 failed");
  }
  z.ready = true;
  std::string out;
  out.resize(deflateBound(&z.stream, static_cast<uLong>(data.size())) + 64);
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.stream.avail_in = static_cast<uInt>(data.size());
  z.stream.next_out = reinterpret_cast<Bytef*>(out.data());
  z.stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z.stream, Z_FINISH) != Z_STREAM_END) return zorvek::Fail("gzip: deflate failed");
  out.resize(z.stream.total_out);
  return out;
}

zorvek::Result<std::string> Gunzip(std::string_view data, std::size_t max_bytes) {
  ZStream z;
  if (inflateInit2(&z.stream, 15 + 16) != Z_OK) return zorvek::Fail("gunzip: inflateInit2 failed");
  z.ready = true;
  z.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    z.stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.stream.avail_out = static_cast<uInt>(chunk.size());
    int rc = inflate(&z.stream, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return zorvek::Fail(std::string("gunzip: ") + (z.stream.msg ? z.stream.msg : "bad data"));
    }
    std::size_t produced = chunk.size() - z.stream.avail_out;
    if (out.size() + produced > max_bytes) {
      return zorvek::Fail("gunzip: content exceeds " + std::to_string(max_bytes) + " bytes");
    }
    out.append(chunk.data(), produced);
    if (rc == Z_STREAM_END) return out;
    if (produced == 0 && z.stream.avail_in == 0) return zorvek::Fail("gunzip: truncated stream");
  }
}

}  // namespace doctor
