/*
 * Exercises libs::RotatingFile, a log writer that counts the bytes it writes itself, renames the
 * live file to a timestamped backup once a write would pass max_size, and then prunes backups on a
 * separate thread. Pruning gzips backups, keeps the newest three per log, deletes those older than
 * 120 hours, removes its own interrupted temporary files and leaves every other name alone. A
 * FakeClock shared by the writer and the pruning thread fixes every timestamp, so tests can
 * compute backup names in advance with BackupName, and each test calls WaitForPruning before
 * listing the directory. Helpers read raw bytes, gunzip with zlib and list names so that the exact
 * directory contents can be compared.
 */
#include "libs/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "test_machine.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using testing_support::TempDir;

// A fixed instant with nonzero milliseconds, so the stamp's millisecond field is exercised.
const system_clock::time_point kJune27 = sys_days{2023y / 6 / 27} + 9h + 13min + 13s + 123ms;

// A clock the test moves by hand; read by the writer and by the pruning thread.
struct FakeClock {
  // Shared through a pointer so that every copy, including the one placed in the options, moves
  // together; atomic because the pruning thread reads it while the test advances it.
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(
      duration_cast<milliseconds>(kJune27.time_since_epoch()).count());
  system_clock::time_point operator()() const {
    return system_clock::time_point(milliseconds(ms->load()));
  }
  void Advance(milliseconds d) const { ms->fetch_add(d.count()); }
};

std::string Stamp(system_clock::time_point t) {
  // BackupName("x", t) gives "x-<stamp>"; dropping the first two characters leaves only the stamp.
  return libs::BackupName("x", t).substr(2);  // "x-<stamp>" without an extension
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

void WriteRaw(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string Gunzip(const fs::path& path) {
  std::string packed = Read(path);
  z_stream z{};
  // A window size of 15 + 16 makes zlib expect a gzip header and trailer rather than a bare zlib
  // stream.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(packed.data());
  z.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END) << path;
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

struct RotatingFileTest : ::testing::Test {
  // Copies the shared clock into the options, so the file sees every Advance made by the test.
  libs::RotatingFileOptions Options(std::string name, std::uint64_t max_size = libs::kMiB) {
    libs::RotatingFileOptions o;
    o.path = (dir.path() / name).string();
    o.max_size = max_size;
    o.clock = clock;
    return o;
  }
  // Every write must report its full length, so no write is ever partial.
  void Write(libs::RotatingFile& file, std::string_view line) {
    auto n = file.Write(line);
    ASSERT_TRUE(n.has_value()) << n.error().text;
    ASSERT_EQ(*n, line.size());
  }
  fs::path At(std::string_view name) const { return dir.path() / name; }
  std::string Backup(std::string_view prefix, system_clock::time_point t,
                     std::string_view ext = ".log") const {
    return std::string(prefix) + "-" + Stamp(t) + std::string(ext);
  }

  TempDir dir;
  FakeClock clock;
};

TEST(BackupNameTest, InsertsUtcTimeWithMillisecondsBeforeTheLastExtension) {
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"C:/ProgramData/ZorvekAgent/log/Setup.exe.log",
       "C:/ProgramData/ZorvekAgent/log/Setup.exe-2023-06-27T09-13-13.123.log"},
      {"C:/ProgramData/ZorvekAgent/log/setup.log",
       "C:/ProgramData/ZorvekAgent/log/setup-2023-06-27T09-13-13.123.log"},
      {"/var/log.d/plain", "/var/log.d/plain-2023-06-27T09-13-13.123"},
  };
  for (const auto& c : cases) EXPECT_EQ(libs::BackupName(c.path, kJune27), c.expected);
  // Leap day and a 7 ms value show the two-digit date fields and the three-digit, zero-padded
  // milliseconds.
  EXPECT_EQ(Stamp(sys_days{2024y / 2 / 29} + 23h + 59min + 59s + 7ms), "2024-02-29T23-59-59.007");
}

TEST_F(RotatingFileTest, LineThatReachesTheLimitExactlyStaysInTheOpenFile) {
  libs::RotatingFile file(Options("a.log"));
  const std::string line(1023, 'x');
  // 1024 lines of 1024 bytes add up to exactly 1 MiB, which is allowed to fill the file without
  // rotating.
  for (int i = 0; i < 1024; ++i) Write(file, line + "\n");
  EXPECT_EQ(fs::file_size(At("a.log")), 1048576u);
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"a.log"});

  // Advancing the clock before the next write makes the backup's name differ from the instant of
  // the first write.
  clock.Advance(1s);
  Write(file, "next\n");
  file.WaitForPruning();
  std::string backup = Backup("a", clock()) + ".gz";
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a.log", backup}));
  EXPECT_EQ(Read(At("a.log")), "next\n");
  EXPECT_EQ(Gunzip(At(backup)).size(), 1048576u);
}

TEST_F(RotatingFileTest, FirstLineOfARunRotatesWhenTheExistingFileWouldReachTheLimit) {
  struct Case {
    std::size_t line_size;
    bool rotates;
  } cases[] = {{100, true}, {99, false}};
  for (const auto& c : cases) {
    fs::remove_all(dir.path() / "run");
    fs::create_directory(dir.path() / "run");
    const std::string old(libs::kMiB - 100, 'o');
    WriteRaw(At("run/a.log"), old);
    const std::string line(c.line_size - 1, 'n');
    libs::RotatingFile file(Options("run/a.log"));
    Write(file, line + "\n");
    file.WaitForPruning();
    if (c.rotates) {
      std::string backup = "run/" + Backup("a", clock()) + ".gz";
      EXPECT_EQ(Read(At("run/a.log")), line + "\n");
      EXPECT_EQ(Gunzip(At(backup)), old);
    } else {
      EXPECT_EQ(Names(dir.path() / "run"), std::set<std::string>{"a.log"});
      EXPECT_EQ(fs::file_size(At("run/a.log")), libs::kMiB - 1);
    }
  }
}

TEST_F(RotatingFileTest, LineLongerThanTheLimitIsRefusedAndNothingIsCreated) {
  libs::RotatingFile file(Options("a.log"));
  // 1 MiB plus 1 byte is refused before any file or directory is made; exactly 1 MiB is then
  // accepted.
  auto n = file.Write(std::string(libs::kMiB + 1, 'x'));
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text, "write length 1048577 exceeds maximum file size 1048576");
  EXPECT_TRUE(Names(dir.path()).empty());

  Write(file, std::string(libs::kMiB, 'y'));
  EXPECT_EQ(fs::file_size(At("a.log")), libs::kMiB);
}

TEST_F(RotatingFileTest, SizeIsARunningCountNotReadBack) {
  libs::RotatingFile file(Options("a.log", 100));
  // Count 40; the outside append of 500 bytes is not counted, so the second write brings the count
  // to 80 with no rotation and the third to 120, which rotates.
  Write(file, std::string(40, 'a'));
  // Someone else appends behind our back; only our own bytes count towards the limit.
  std::ofstream(At("a.log"), std::ios::app) << std::string(500, 'z');
  Write(file, std::string(40, 'b'));
  EXPECT_EQ(Names(dir.path()), std::set<std::string>{"a.log"});
  Write(file, std::string(40, 'c'));
  file.WaitForPruning();
  EXPECT_EQ(Names(dir.path()).size(), 2u);
  EXPECT_EQ(Read(At("a.log")), std::string(40, 'c'));
}

TEST_F(RotatingFileTest, NewFileAndCompressedBackupTakeTheOldFilePermissions) {
  libs::RotatingFile file(Options("a.log", 100));
  Write(file, std::string(60, 'a'));
  // Changing the mode between rotations shows that the new file and the archive both copy the old
  // file's mode.
  fs::permissions(At("a.log"), fs::perms(0640));
  clock.Advance(1s);
  Write(file, std::string(60, 'b'));
  file.WaitForPruning();
  std::string backup = Backup("a", clock()) + ".gz";
  EXPECT_EQ(fs::status(At("a.log")).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(At(backup)).permissions(), fs::perms(0640));
}

TEST_F(RotatingFileTest, FourthRotationDeletesTheOldestAndBackupsEndUpCompressed) {
  libs::RotatingFile file(Options("Setup.exe.log", 100));
  std::vector<std::string> backups;
  // With a 100-byte limit each 60-byte write after the first rotates, giving four backups;
  // backups[k] is named at the write that rotated it out and holds the letter before that write,
  // so backups[1] holds 'b'. The oldest, backups[0], is deleted.
  for (char c = 'a'; c <= 'e'; ++c) {
    if (c != 'a') backups.push_back(Backup("Setup.exe", clock()) + ".gz");
    Write(file, std::string(60, c));
    file.WaitForPruning();
    clock.Advance(1500ms);
  }
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"Setup.exe.log", backups[1], backups[2], backups[3]}));
  EXPECT_EQ(Gunzip(At(backups[1])), std::string(60, 'b'));
  EXPECT_EQ(Gunzip(At(backups[3])), std::string(60, 'd'));
  EXPECT_EQ(Read(At("Setup.exe.log")), std::string(60, 'e'));
}

TEST_F(RotatingFileTest, BackupsBeyondTheAgeLimitAreDeletedEvenWhenFewerThanThree) {
  // A backup exactly 120 hours old is kept and compressed, while one a millisecond older is
  // deleted, even with only two backups present.
  std::string at_limit = Backup("a", clock() - 120h);
  std::string beyond = Backup("a", clock() - 120h - 1ms);
  WriteRaw(At(at_limit), "kept");
  WriteRaw(At(beyond + ".gz"), "old");
  libs::RotatingFile file(Options("a.log"));
  Write(file, "line\n");
  file.WaitForPruning();
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a.log", at_limit + ".gz"}));
  EXPECT_EQ(Gunzip(At(at_limit + ".gz")), "kept");
}

TEST_F(RotatingFileTest, BackupAndItsCompressedFormCountAsOne) {
  std::vector<std::string> b;  // newest first
  for (int i = 1; i <= 4; ++i) b.push_back(Backup("a", clock() - hours(i)));
  WriteRaw(At(b[0]), "newest");
  // A plain backup and its .gz count as one backup; the plain file is compressed again and
  // replaces the partial archive, and b[3], the fourth oldest, is deleted.
  WriteRaw(At(b[0] + ".gz"), "partial from an interrupted run");
  for (int i = 1; i < 4; ++i) WriteRaw(At(b[i] + ".gz"), "gz");
  libs::RotatingFile file(Options("a.log"));
  Write(file, "line\n");
  file.WaitForPruning();
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"a.log", b[0] + ".gz", b[1] + ".gz", b[2] + ".gz"}));
  EXPECT_EQ(Gunzip(At(b[0] + ".gz")), "newest");
}

TEST_F(RotatingFileTest, OtherFilesInTheDirectoryAreLeftAlone) {
  const std::vector<std::string> others = {
      "Other.exe.log",
      Backup("Other.exe", clock() - 1h),
      Backup("Other.exe", clock() - 2h),
      Backup("Other.exe", clock() - 3h),
      Backup("Other.exe", clock() - 4h),
      Backup("Other.exe", clock() - 300h),
      Backup("Setup.exe", clock() - 1h, ".log.bak"),
      Backup("Setup.exe", clock() - 1h, ".txt"),
      Backup("Setup.exe-extra", clock() - 1h),
      "Setup.exe-2023-02-30T00-00-00.000.log",  // no such day
      "Setup.exe-2023-06-27T09-13-13.12.log",   // two digits of milliseconds
      "Setup.exe-2023-06-27T25-13-13.123.log",  // no such hour
      "notes.txt",
  };
  for (const auto& name : others) WriteRaw(At(name), name);
  // A directory that looks like the oldest backup is not a backup.
  fs::create_directory(At(Backup("Setup.exe", clock() - 200h)));
  std::vector<std::string> ours;  // newest first
  for (int i = 1; i <= 4; ++i) ours.push_back(Backup("Setup.exe", clock() - hours(i)));
  for (const auto& name : ours) WriteRaw(At(name), name);
  WriteRaw(At("Setup.exe.log"), "live\n");

  libs::RotatingFile file(Options("Setup.exe.log"));
  Write(file, "line\n");
  file.WaitForPruning();

  for (const auto& name : others) EXPECT_EQ(Read(At(name)), name) << name;
  EXPECT_TRUE(fs::is_directory(At(Backup("Setup.exe", clock() - 200h))));
  EXPECT_EQ(Read(At("Setup.exe.log")), "live\nline\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Gunzip(At(ours[i] + ".gz")), ours[i]);
  EXPECT_FALSE(fs::exists(At(ours[3])));
  EXPECT_FALSE(fs::exists(At(ours[3] + ".gz")));
  // Others, the live log, the look-alike directory and three compressed backups.
  EXPECT_EQ(Names(dir.path()).size(), others.size() + 1 + 1 + 3);
}

// Any user can create files in the log directory. Names that no text can carry (here bytes
// that are not UTF-8; on Windows an unpaired surrogate) are passed over, never converted,
// and pruning goes on with the backups.
TEST_F(RotatingFileTest, FileNamesThatAreNotUtf8DoNotStopPruning) {
  const std::vector<std::string> strangers = {
      "\xff\xfe.log",
      "Setup.exe-\xff.log",
      "Setup.exe-" + Stamp(clock() - 1h) + ".log\xff",
      "Setup.exe-" + Stamp(clock() - 1h).substr(0, 22) + "\xe9.log",
      "\xc3(" + Backup("Setup.exe", clock() - 1h),
  };
  for (const auto& name : strangers) WriteRaw(At(name), "stranger");
  std::vector<std::string> ours;  // newest first
  for (int i = 1; i <= 4; ++i) ours.push_back(Backup("Setup.exe", clock() - hours(i)));
  for (const auto& name : ours) WriteRaw(At(name), name);

  libs::RotatingFile file(Options("Setup.exe.log"));
  Write(file, "line\n");
  file.WaitForPruning();

  for (const auto& name : strangers) EXPECT_EQ(Read(At(name)), "stranger");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Gunzip(At(ours[i] + ".gz")), ours[i]);
  EXPECT_FALSE(fs::exists(At(ours[3])));
  // Strangers, the live log and three compressed backups.
  EXPECT_EQ(Names(dir.path()).size(), strangers.size() + 1 + 3);
}

// A compression cut off by a kill leaves its temporary file; the next pruning removes it,
// and only those of this log's own backups.
TEST_F(RotatingFileTest, LeftoversOfAnInterruptedCompressionAreRemoved) {
  const std::string backup = Backup("a", clock() - 1h);
  WriteRaw(At(backup), "backup");
  // Six- and twelve-character suffixes after ".gz.tmp-" on this log's own backup are removed; the
  // four-character suffix, a missing .gz and another log's names stay.
  const std::vector<std::string> leftovers = {backup + ".gz.tmp-Ab3xZ9",
                                              backup + ".gz.tmp-0123456789ab"};
  const std::vector<std::string> others = {
      Backup("b", clock() - 1h) + ".gz.tmp-Ab3xZ9",  // another log's
      backup + ".tmp-Ab3xZ9",                         // not a compression
      backup + ".gz.tmp-Ab3x",                        // not the temporary form
      "notes.txt.tmp-Ab3xZ9",
  };
  for (const auto& name : leftovers) WriteRaw(At(name), "cut off");
  for (const auto& name : others) WriteRaw(At(name), "other");

  libs::RotatingFile file(Options("a.log"));
  Write(file, "line\n");
  file.WaitForPruning();

  for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(At(name))) << name;
  for (const auto& name : others) EXPECT_EQ(Read(At(name)), "other") << name;
  EXPECT_EQ(Gunzip(At(backup + ".gz")), "backup");
}

// Whatever fails inside the pruning thread stays there: the process goes on, and so does
// logging.
TEST_F(RotatingFileTest, AFailureInsideThePruningThreadDoesNotEndTheProcess) {
  WriteRaw(At(Backup("a", clock() - 1h)), "backup");
  const auto writer = std::this_thread::get_id();
  auto options = Options("a.log", 100);
  // The clock throws on any thread but the writer's, so every pruning run fails while writing goes
  // on.
  options.clock = [writer, clock = clock] {
    if (std::this_thread::get_id() != writer) throw std::runtime_error("no time here");
    return clock();
  };
  libs::RotatingFile file(options);
  for (int i = 0; i < 3; ++i) {
    Write(file, std::string(60, 'x'));
    file.WaitForPruning();
    clock.Advance(1s);
  }
  EXPECT_EQ(Read(At("a.log")), std::string(60, 'x'));
  // Three seconds have passed since the backup was named, so this is the old backup, left as it
  // was.
  EXPECT_TRUE(fs::exists(At(Backup("a", clock() - 1h - 3s)))) << "nothing was pruned";
}

TEST_F(RotatingFileTest, TwoProgramNamesKeepSeparateSetsOfBackups) {
  libs::RotatingFile a(Options("a.exe.log", 100));
  libs::RotatingFile b(Options("b.exe.log", 100));
  for (int i = 0; i < 6; ++i) {
    Write(a, std::string(60, 'a'));
    a.WaitForPruning();
    clock.Advance(1s);
    Write(b, std::string(60, 'b'));
    b.WaitForPruning();
    clock.Advance(1s);
  }
  int a_backups = 0, b_backups = 0;
  for (const auto& name : Names(dir.path())) {
    // With a 100-byte limit each log rotates five times and keeps three archives; 3 + 3 archives
    // plus 2 live logs make 8 names.
    if (name.ends_with(".log.gz")) (name.starts_with("a.exe-") ? a_backups : b_backups)++;
  }
  EXPECT_EQ(a_backups, 3);
  EXPECT_EQ(b_backups, 3);
  EXPECT_EQ(Names(dir.path()).size(), 8u);
}

TEST_F(RotatingFileTest, FailedCompressionKeepsTheBackupAndRemovesThePartialArchive) {
  std::string backup = Backup("a", clock() - 1h);
  std::string noise(256 * 1024, '\0');
  std::mt19937 gen(7);
  // Seeded random bytes barely compress, so the archive outgrows the 64 KiB size limit and
  // compression fails.
  for (char& c : noise) c = static_cast<char>(gen());
  WriteRaw(At(backup), noise);
  {
    testing_support::FileSizeLimit limit(64 * 1024);
    libs::RotatingFile file(Options("a.log"));
    Write(file, "line\n");
    file.WaitForPruning();
  }
  EXPECT_EQ(Names(dir.path()), (std::set<std::string>{"a.log", backup}));
  EXPECT_EQ(Read(At(backup)), noise);

  // The next pruning tries again.
  libs::RotatingFile file(Options("a.log"));
  Write(file, "line\n");
  file.WaitForPruning();
  EXPECT_EQ(Gunzip(At(backup + ".gz")), noise);
  EXPECT_FALSE(fs::exists(At(backup)));
}

TEST_F(RotatingFileTest, OpeningAndRotatingFailuresCarryTheirTexts) {
  WriteRaw(At("plain"), "");
  fs::create_directory(At("dir.log"));
  fs::create_symlink("loop.log", At("loop.log"));
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"plain/a.log", "can't make directories for new logfile: mkdir " + At("plain").string() +
                          ": Not a directory"},
      {"dir.log", "can't open new logfile: open " + At("dir.log").string() + ": Is a directory"},
      {"loop.log", "error getting log file info: stat " + At("loop.log").string() +
                       ": Too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    libs::RotatingFile file(Options(c.name));
    auto n = file.Write("line\n");
    ASSERT_FALSE(n.has_value()) << c.name;
    EXPECT_EQ(n.error().text, c.expected);
    file.WaitForPruning();
  }
  EXPECT_TRUE(fs::is_directory(At("dir.log")));
}

TEST_F(RotatingFileTest, FailedRenameIsReportedAndTheNextLineTriesAgain) {
  libs::RotatingFile file(Options("a.log", 100));
  Write(file, std::string(60, 'a'));
  // A directory under the backup's name makes the rename fail.
  std::string backup = Backup("a", clock());
  fs::create_directories(At(backup));
  auto n = file.Write(std::string(60, 'b'));
  ASSERT_FALSE(n.has_value());
  // The error has the form "<what failed>: <operation> <path>: <system text>", as in the opening
  // cases; the refused line is not written.
  EXPECT_EQ(n.error().text,
            "can't rename log file: rename " + At("a.log").string() + ": Is a directory");
  EXPECT_EQ(Read(At("a.log")), std::string(60, 'a'));

  fs::remove_all(At(backup));
  // The clock hasn't moved, so this rotation uses the same backup name, now free, and compresses
  // the 'a' content.
  Write(file, std::string(60, 'c'));
  file.WaitForPruning();
  EXPECT_EQ(Read(At("a.log")), std::string(60, 'c'));
  EXPECT_EQ(Gunzip(At(backup + ".gz")), std::string(60, 'a'));
}

}  // namespace
