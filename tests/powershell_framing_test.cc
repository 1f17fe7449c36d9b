// Reading one PowerShell stream to its end marker, with the reads cutting the text in every
// way a pipe may: inside the output, inside the marker, between marker and line end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "libs/powershell.h"

namespace {

// Built from the library's prefix, so every case uses a marker that ReadToMarker accepts as the
// end.
const std::string kMarker = std::string(libs::kEndMarkerPrefix) + "00112233445566778899aabb$";

// Hands out `stream` in reads of the given sizes (the last size repeats), then `at_end`.
struct ScriptedStream {
  std::string stream;
  // One read size per call in order; the last one repeats.
  std::vector<std::size_t> sizes;
  // When set, a read at the end of stream returns a failure instead of 0.
  bool fail_at_end = false;
  std::size_t pos = 0;
  // Counts every call, including those made at the end.
  std::size_t reads = 0;

  // The returned function captures this, so the ScriptedStream must outlive it.
  libs::ReadFn Reader() {
    return [this](std::span<char> buffer) -> zorvek::Result<std::size_t> {
      std::size_t want = sizes[std::min(reads, sizes.size() - 1)];
      ++reads;
      if (pos == stream.size()) {
        if (fail_at_end) return zorvek::Fail("the pipe broke");
        return std::size_t{0};
      }
      // Each read is bounded by the scripted size, the caller's buffer and what remains, so for
      // example a size of 1000 with 7 bytes left gives 7.
      std::size_t n = std::min({want, buffer.size(), stream.size() - pos});
      std::memcpy(buffer.data(), stream.data() + pos, n);
      pos += n;
      return n;
    };
  }
};

TEST(PowerShellFramingTest, OutputComesBackWhereverTheReadsCutIt) {
  const std::string output = "Name  Value\r\n----  -----\r\nx     1\r\n";
  const std::string whole = output + kMarker + "\r\n";
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::size_t> sizes;
  };
  // A look-alike marker with different characters, or the real marker followed by " and more"
  // instead of CR LF, must come back as plain output.
  const Case cases[] = {
      {"one read", output, {whole.size()}},
      {"byte by byte", output, {1}},
      {"cut inside the marker", output, {output.size() + 5, 1000}},
      {"cut between marker and CR", output, {output.size() + kMarker.size(), 1000}},
      {"cut between CR and LF", output, {whole.size() - 1, 1}},
      {"no output", "", {3}},
      {"a look-alike marker of another command",
       "ZorvekEndOfCommand_ffffffffffffffffffffffff$\r\n",
       {7}},
      {"the marker without its line end inside the output", kMarker + " and more\r\n", {1}},
  };
  for (const Case& c : cases) {
    ScriptedStream s{c.output + kMarker + "\r\n", c.sizes};
    libs::StreamText got = libs::ReadToMarker(s.Reader(), kMarker, "stdout", "Get-Thing");
    EXPECT_FALSE(got.err.has_value()) << c.name;
    EXPECT_EQ(got.text, c.output) << c.name;
    // pos equal to the stream size means the reader consumed exactly through the final CR LF.
    EXPECT_EQ(s.pos, s.stream.size()) << c.name << ": read beyond the marker or stopped early";
  }
}

TEST(PowerShellFramingTest, AStreamThatStopsBeforeItsMarkerFailsWithoutText) {
  struct Case {
    const char* name;
    std::string stream;
    bool fail_at_end;
    const char* want;
  };
  const Case cases[] = {
      {"ends inside the marker", "out\r\n" + kMarker.substr(0, 10), false,
       "The PowerShell's stderr stream ended before the command finished: Get-Thing"},
      {"ends before CR LF", "out\r\n" + kMarker, false,
       "The PowerShell's stderr stream ended before the command finished: Get-Thing"},
      {"ends at once", "", false,
       "The PowerShell's stderr stream ended before the command finished: Get-Thing"},
      {"read fails", "out\r\n" + kMarker + "\r", true,
       "Could not read the PowerShell's stderr stream: Get-Thing: the pipe broke"},
  };
  for (const Case& c : cases) {
    // Reads of 2 bytes, so the end falls at an arbitrary point inside the text.
    ScriptedStream s{c.stream, {2}, c.fail_at_end};
    libs::StreamText got = libs::ReadToMarker(s.Reader(), kMarker, "stderr", "Get-Thing");
    ASSERT_TRUE(got.err.has_value()) << c.name;
    EXPECT_EQ(got.err->text, c.want) << c.name;
    // On any failure the output read so far is discarded, not returned in part.
    EXPECT_EQ(got.text, "") << c.name;
  }
}

}  // namespace
