// The PowerShell runner's framing: a stream's output ends with the command's end marker and
// CR LF, and the reads may cut the text anywhere, the marker included. The first input bytes
// choose how the stream is cut and how it ends; the rest is the command's output.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "libs/powershell.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];              // how the stream ends
  std::uint32_t seed = data[1] | (data[2] << 8);  // how the reads cut it
  std::string_view output = fuzz::AsText(data + 3, size - 3);

  const std::string marker = std::string(libs::kEndMarkerPrefix) + "0123456789abcdef01234567$";
  const std::string tail = marker + "\r\n";
  std::string stream = std::string(output) + tail;
  // 0: the marker line arrives whole; 1: the stream ends inside it; 2: a read fails there.
  const int ending = mode % 3;
  std::size_t cut = stream.size();
  if (ending != 0) cut = output.size() + (mode / 3) % tail.size();

  std::size_t pos = 0;
  std::size_t reads = 0;
  libs::ReadFn read = [&](std::span<char> buffer) -> zorvek::Result<std::size_t> {
    ++reads;
    if (pos >= cut) {
      if (ending == 2) return zorvek::Fail("broken pipe");
      return std::size_t{0};
    }
    seed = seed * 1103515245u + 12345u;
    std::size_t want = 1 + (seed >> 16) % 97;
    std::size_t n = std::min({want, buffer.size(), cut - pos});
    std::memcpy(buffer.data(), stream.data() + pos, n);
    pos += n;
    return n;
  };
  libs::StreamText got = libs::ReadToMarker(read, marker, "stdout", "Get-Thing");

  // Output that itself holds this command's marker line may end the read early; the marker
  // is random per command, so real output cannot, and only the outcome below is checked.
  const bool marker_in_output = stream.find(tail) < output.size();
  if (ending == 0) {
    if (marker_in_output) return 0;
    fuzz::Check(!got.err.has_value(), "a complete stream gave an error", output);
    fuzz::Check(got.text == output, "the output came back changed", output);
    fuzz::Check(pos == stream.size(), "the stream was not read to its marker", output);
  } else if (!marker_in_output) {
    fuzz::Check(got.err.has_value() && got.text.empty(),
                "a stream that ends before its marker did not fail with no text", output);
    const char* expected = ending == 1 ? "stream ended before the command finished"
                                       : "Could not read the PowerShell's stdout stream";
    fuzz::Check(got.err->text.find(expected) != std::string::npos, "unexpected error text",
                got.err->text);
  }
  return 0;
}
