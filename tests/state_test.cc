/*
 * Tests the agent's persisted state record end to end. EncodeState turns the four fields into
 * compact JSON, CommitState writes that text to the state path, and LoadState reads and decodes
 * it. Each test uses a TestMachine, which maps Windows paths such as C:/ProgramData onto a host
 * directory reachable through Host. The tests cover which inputs decode, which fail, how read
 * errors and the size limit are reported, and what a save leaves on disk when it succeeds or
 * fails. Same and Describe compare and print records field by field for assertion messages.
 */
#include "libs/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "libs/paths.h"
#include "platform/platform.h"
#include "test_machine.h"

namespace {

using libs::AgentState;
using testing_support::TestMachine;

// The path is written out literally, and the first test checks it against JoinPath, so a change to
// either side is caught.
constexpr std::string_view kStatePath = "C:/ProgramData/ZorvekAgent/.machine_state";
const std::string kId = std::string(64, 'a');

// Compares the four fields one by one; Describe supplies the text shown when a comparison fails.
bool Same(const AgentState& a, const AgentState& b) {
  return a.MachineID == b.MachineID && a.Enabled == b.Enabled && a.Name == b.Name &&
         a.UpdateChannel == b.UpdateChannel;
}

std::string Describe(const AgentState& s) {
  return "{" + s.MachineID + " " + (s.Enabled ? "true" : "false") + " " + s.Name + " " +
         s.UpdateChannel + "}";
}

TEST(StateTest, StatePathIsTheDataDirectoryJoinedOnce) {
  EXPECT_EQ(libs::JoinPath(libs::kDataDir, libs::kStateFileName), kStatePath);
}

TEST(StateTest, EncodingIsCompactInFieldOrderWithTheSharedEscaping) {
  EXPECT_EQ(libs::EncodeState({kId, false, "PC-01", "quality"}),
            "{\"MachineID\":\"" + kId +
                "\",\"Enabled\":false,\"Name\":\"PC-01\",\"UpdateChannel\":\"quality\"}");
  EXPECT_EQ(libs::EncodeState({"", true, "a\"b\\<c>&\n\r\t\x01\xe2\x80\xa8\xff", ""}),
            "{\"MachineID\":\"\",\"Enabled\":true,"
            "\"Name\":\"a\\\"b\\\\\\u003cc\\u003e\\u0026\\n\\r\\t\\u0001\\u2028\\ufffd\","
            "\"UpdateChannel\":\"\"}");
}

struct LoadCase {
  std::string name;
  std::string content;
  bool ok;
  // Cases where loading should fail leave want default-constructed.
  AgentState want;  // the empty record whenever !ok
};

TEST(StateTest, LoadDecodesOrGivesTheEmptyRecord) {
  const std::string valid = "\"MachineID\":\"" + kId + "\"";
  // The table fixes LoadState's rules. null or {} gives the empty record. Keys match in any letter
  // case, and the last match wins. A null member changes nothing. Invalid UTF-8 and unpaired
  // surrogates become U+FFFD. Out-of-range numbers are tolerated only in members that are ignored.
  // A wrong type for a known field fails the whole load, even if a valid value follows. Anything
  // other than one object or null, with optional surrounding white space, fails.
  const std::vector<LoadCase> cases = {
      {"full record",
       "{" + valid + ",\"Enabled\":true,\"Name\":\"PC-01\",\"UpdateChannel\":\"quality\"}",
       true,
       {kId, true, "PC-01", "quality"}},
      {"null document", "null", true, {}},
      {"null with blanks around", " \n\tnull\r\n ", true, {}},
      {"empty object", "{}", true, {}},
      {"keys in any letter case",
       "{\"machineid\":\"m\",\"ENABLED\":true,\"nAmE\":\"n\",\"updatechannel\":\"u\"}",
       true,
       {"m", true, "n", "u"}},
      {"extra keys are ignored",
       "{" + valid + ",\"Extra\":[1,{\"MachineID\":\"inner\"}],\"x\":null}",
       true,
       {kId, false, "", ""}},
      {"last matching key wins",
       "{\"MachineID\":\"first\",\"machineid\":\"second\",\"MACHINEID\":\"third\"}",
       true,
       {"third", false, "", ""}},
      {"null changes nothing",
       "{\"Name\":\"kept\",\"name\":null,\"Enabled\":null}",
       true,
       {"", false, "kept", ""}},
      {"escapes are decoded",
       "{\"Name\":\"PC\\u002d01 \\u00e9\\n\"}",
       true,
       {"", false, "PC-01 \xc3\xa9\n", ""}},
      {"trailing white space", "{" + valid + "}\n \t\r\n", true, {kId, false, "", ""}},
      {"stray byte in a string reads as U+FFFD",
       "{\"Name\":\"a\xff\"}",
       true,
       {"", false, "a\xef\xbf\xbd", ""}},
      // Valid JSON the parser alone would refuse.
      {"number beyond a double in an unknown member",
       "{" + valid + ",\"Size\":1e400,\"Neg\":-2.5E+999,\"Big\":1" + std::string(400, '0') +
           ",\"Tiny\":1e-400}",
       true,
       {kId, false, "", ""}},
      {"unpaired surrogates read as U+FFFD",
       "{\"Name\":\"a\\ud800b\\udc00c\\ud800\\u0041\\ud83d\\ude00\\ud800\"}",
       true,
       {"", false,
        "a\xef\xbf\xbd"
        "b\xef\xbf\xbd"
        "c\xef\xbf\xbd"
        "A\xf0\x9f\x98\x80\xef\xbf\xbd",
        ""}},
      {"unpaired surrogate in an unknown key",
       "{\"\\udfff\":1," + valid + "}",
       true,
       {kId, false, "", ""}},
      {"Enabled as a number beyond a double", "{" + valid + ",\"Enabled\":1e400}", false, {}},
      {"malformed number stays an error", "{" + valid + ",\"x\":1e}", false, {}},
      {"broken escape stays an error", "{\"Name\":\"\\ud80\"}", false, {}},
      {"Enabled as a string", "{" + valid + ",\"Enabled\":\"true\"}", false, {}},
      {"Enabled as a number", "{" + valid + ",\"Enabled\":1}", false, {}},
      {"MachineID as a number", "{\"MachineID\":7}", false, {}},
      {"Name as an object", "{\"Name\":{\"a\":\"b\"}}", false, {}},
      {"UpdateChannel as an array", "{\"UpdateChannel\":[\"quality\"]}", false, {}},
      {"type error before a later valid member", "{\"Enabled\":\"x\"," + valid + "}", false, {}},
      {"type error in a key given again with a valid value",
       "{\"Name\":true,\"Name\":\"x\"}",
       false,
       {}},
      {"top-level array", "[{" + valid + "}]", false, {}},
      {"top-level string", "\"" + kId + "\"", false, {}},
      {"top-level number", "42", false, {}},
      {"top-level true", "true", false, {}},
      {"empty file", "", false, {}},
      {"only blanks", "  \n", false, {}},
      {"byte-order mark", "\xef\xbb\xbf{" + valid + "}", false, {}},
      {"trailing data", "{" + valid + "}x", false, {}},
      {"two documents", "{" + valid + "}{}", false, {}},
      {"truncated", "{" + valid + ",\"Enabled\":tr", false, {}},
      {"type error and syntax error", "{\"Enabled\":\"x\",", false, {}},
      {"single quotes", "{'MachineID':'x'}", false, {}},
      {"comment", "{" + valid + "} // note", false, {}},
      {"binary garbage", std::string("\x00\x01\x02\xff\xfe{\x80\"", 9), false, {}},
      {"NUL after the document", "{" + valid + "}" + std::string(1, '\0'), false, {}},
  };
  // A fresh TestMachine per case keeps one case's file from reaching the next.
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestMachine machine;
    machine.WriteFile(kStatePath, c.content);
    auto loaded = libs::LoadState();
    if (c.ok) {
      ASSERT_TRUE(loaded) << loaded.error().text;
      EXPECT_TRUE(Same(*loaded, c.want)) << Describe(*loaded);
    } else {
      // The streamed message is evaluated only when the assertion fails, which is when loaded
      // holds a value, so dereferencing it there is valid.
      ASSERT_FALSE(loaded) << "loaded " << Describe(*loaded);
      EXPECT_FALSE(loaded.error().text.empty());
      // The caller's fallback for a failed load is the empty record.
      EXPECT_TRUE(Same(loaded.value_or(AgentState{}), AgentState{}));
    }
  }
}

TEST(StateTest, ReadErrorsAreReturnedUnchanged) {
  TestMachine machine;
  auto missing = libs::LoadState();
  ASSERT_FALSE(missing);
  // A missing file reports "open", the Windows path, and the system's error text, with no wrapping
  // added.
  EXPECT_EQ(missing.error().text,
            "open C:/ProgramData/ZorvekAgent/.machine_state: No such file or directory");

  // A directory at the state path makes the read fail. LoadState must give exactly the text
  // ReadWholeFile gives for the same path.
  std::filesystem::create_directories(machine.Host(kStatePath));
  auto dir = libs::LoadState();
  ASSERT_FALSE(dir);
  auto direct = platform::ReadWholeFile(kStatePath);
  ASSERT_FALSE(direct);
  EXPECT_EQ(dir.error().text, direct.error().text);
}

TEST(StateTest, FilesOverTheLimitAreUnreadable) {
  TestMachine machine;
  // Up to 64 KiB is read: padding inside an unknown member is decoded and skipped.
  const std::string head = "{\"MachineID\":\"" + kId + "\",\"Padding\":\"";
  // The head, the padding and the closing quote and brace (2 bytes) add up to exactly
  // kMaxStateFileBytes, which the message below shows to be 65536.
  std::string at_limit =
      head + std::string(libs::kMaxStateFileBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(at_limit.size(), libs::kMaxStateFileBytes);
  machine.WriteFile(kStatePath, at_limit);
  auto loaded = libs::LoadState();
  ASSERT_TRUE(loaded) << loaded.error().text;
  EXPECT_EQ(loaded->MachineID, kId);

  // One byte more, or a damaged disk's 128 MiB, is refused at once, without a partial record.
  for (std::size_t size : {libs::kMaxStateFileBytes + 1, std::size_t{128} << 20}) {
    std::string big = head + std::string(size - head.size() - 2, 'x') + "\"}";
    machine.WriteFile(kStatePath, big);
    auto start = std::chrono::steady_clock::now();
    auto refused = libs::LoadState();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(refused) << size;
    EXPECT_EQ(refused.error().text,
              "read C:/ProgramData/ZorvekAgent/.machine_state: larger than 65536 bytes");
    // Half a second bounds the 128 MiB case, which would take longer if the whole file were read
    // before the size check.
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "the rest of the file is not read";
  }

  // Deep nesting is an ordinary syntax check, not a crash.
  machine.WriteFile(kStatePath, std::string(libs::kMaxStateFileBytes, '['));
  // 65536 opening brackets must end in an ordinary failure, not a crash.
  EXPECT_FALSE(libs::LoadState());
}

TEST(StateTest, SaveThenLoadGivesTheSameRecord) {
  const std::vector<AgentState> records = {
      {kId, false, "PC-01", "quality"},
      {kId, true, "host.example", "quality"},
      {"", false, "", ""},
      {"id", true, "quote\" slash\\ <tag> & \n\r\t\x01\x1f \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9", "q"},
  };
  TestMachine machine;
  // CreatePaths comes first because CommitState does not create the directory, as the last test
  // shows.
  ASSERT_TRUE(libs::CreatePaths());
  for (const AgentState& s : records) {
    ASSERT_TRUE(libs::CommitState(s));
    // The file must hold exactly EncodeState's text, so a save and an encode never diverge.
    EXPECT_EQ(machine.ReadFile(kStatePath), libs::EncodeState(s));
    auto loaded = libs::LoadState();
    ASSERT_TRUE(loaded) << loaded.error().text;
    EXPECT_TRUE(Same(*loaded, s)) << Describe(*loaded);
  }
}

TEST(StateTest, SaveReplacesTheWholeFileAndDropsUnknownKeys) {
  TestMachine machine;
  machine.WriteFile(kStatePath,
                    "{\"machineid\":\"" + kId + "\",\"Extra\":\"" + std::string(4000, 'z') + "\"}");
  auto loaded = libs::LoadState();
  ASSERT_TRUE(loaded) << loaded.error().text;
  // A lowercase key is read, the large Extra member is not kept, and the save writes the canonical
  // field names and order.
  ASSERT_TRUE(libs::CommitState(*loaded));
  EXPECT_EQ(machine.ReadFile(kStatePath), "{\"MachineID\":\"" + kId +
                                              "\",\"Enabled\":false,\"Name\":\"\","
                                              "\"UpdateChannel\":\"\"}");
  // An ordinary file with mode 0777 as the process's umask allows.
  struct stat st {};
  ASSERT_EQ(::stat(machine.Host(kStatePath).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // umask has no read-only form, so it is set to 0 and restored at once. With mask 022 the
  // expected mode is 0755.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~mask);
}

TEST(StateTest, FailedSaveKeepsTheEarlierRecord) {
  TestMachine machine;
  const std::string old = libs::EncodeState({kId, true, "PC-01", "quality"});
  machine.WriteFile(kStatePath, old);
  zorvek::Status saved;
  {
    // A disk that refuses the write, even for root.
    testing_support::FileSizeLimit limit(16);
    saved = libs::CommitState({kId, false, "PC-02", "quality"});
  }
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text.rfind("write C:/ProgramData/ZorvekAgent/.machine_state: ", 0), 0u)
      << saved.error().text;
  // The failed write leaves the earlier file byte for byte.
  EXPECT_EQ(machine.ReadFile(kStatePath), old);
  // Nothing is left beside it.
  int entries = 0;
  // Exactly one entry means the failed save left no temporary file beside the state file.
  for (auto& e : std::filesystem::directory_iterator(machine.Host("C:/ProgramData/ZorvekAgent"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(StateTest, SaveDoesNotCreateTheDirectory) {
  TestMachine machine;
  // Without CreatePaths the directory is absent, so the save fails and creates nothing.
  auto saved = libs::CommitState({kId, false, "PC-01", "quality"});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(machine.Exists("C:/ProgramData/ZorvekAgent"));
}

}  // namespace
