/*
 * Exercises the pass that turns old .log files into zip archives, using real files in a temporary
 * directory. The fixture tests lay out files with chosen modification times, call
 * compressOldLogsPass with a fixed current time and then look at which logs and archives exist; a
 * result that tests true means the pass failed. Archives are read back through Python's zipfile,
 * so a second implementation judges the format. The last test drives the periodic task on an
 * io_context with the real clock instead.
 */
#include "log/compress.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "log/logger.h"
#include "log_capture.h"

namespace zgw {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Handed to the pass as the current time, so file ages do not depend on the wall clock. kOld lies
// 100000 seconds back, beyond the 86400 of one day.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kOld = kNow - 100'000;

// The stream is a temporary that closes at the end of its statement, so no late flush can
// overwrite the time set afterwards. A failed ASSERT here returns from this helper, not from the
// calling test.
void writeFile(const fs::path& path, const std::string& bytes, std::int64_t mtime) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  std::error_code ec;
  fs::last_write_time(
      path,
      std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(mtime))), ec);
  ASSERT_FALSE(ec) << path;
}

// A missing file reads as an empty string, which still fails a comparison with the non-empty texts
// used here.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The archive as the system's Python reads it: entry count, then per entry its name, method,
// date and time, and whether its bytes equal the file `expected`.
std::string inspect(const fs::path& archive, const fs::path& expected) {
  // The script sits in single quotes for the shell and therefore uses double quotes inside. With
  // 2>&1 a Python error becomes part of the returned text and shows up in the failed comparison.
  const std::string command =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(len(z.infolist()))\n"
      "for i in z.infolist():\n"
      "  print(i.filename, i.compress_type, \"%04d-%02d-%02d %02d:%02d:%02d\" % i.date_time,\n"
      "        z.read(i) == open(sys.argv[2], \"rb\").read())' '" +
      archive.string() + "' '" + expected.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  std::array<char, 256> chunk;
  while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) out += chunk.data();
  ::pclose(pipe);
  return out;
}

// What a zip entry stores for `mtime`: local time, seconds rounded down to even.
std::string dosTime(std::int64_t mtime) {
  const std::time_t t = mtime;
  std::tm tm{};
  // The entry's date carries no zone, so the expected text has to be made in the zone of this
  // process, where the pass runs too.
  localtime_r(&t, &tm);
  tm.tm_sec -= tm.tm_sec % 2;
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// GoogleTest builds a new fixture object for each test, so dir_ starts afresh. log() just forms a
// path; writeFile creates the folders.
class CompressTest : public ::testing::Test {
 protected:
  fs::path log(const std::string& name) const { return fs::path(dir_.path()) / "Log" / name; }
  TempDir dir_;
};

TEST_F(CompressTest, PicksExactlyTheOldLogFiles) {
  struct Case {
    std::string name;
    std::int64_t mtime;
    bool compressed;
  };
  // The first two rows fix the limit: an age of 86401 seconds is compressed, 86400 is not. The
  // others show that the name must end in lower-case .log, that subfolders are walked, and that a
  // folder called a.log is entered rather than zipped.
  const Case cases[] = {
      {"2024-05-01.log", kNow - 86401, true},
      {"2024-05-02.log", kNow - 86400, false},
      {"2024-05-03.log", kNow, false},
      {"report.LOG", kOld, false},
      {"notes.log.txt", kOld, false},
      {"2024-04-30.log.zip", kOld, false},
      {"sub/deeper/2024-04-01.log", kOld, true},
      {"a.log/inside.log", kOld, true},
  };
  for (const auto& c : cases) writeFile(log(c.name), "text of " + c.name, c.mtime);
  writeFile(fs::path(dir_.path()) / "elsewhere" / "target.log", "outside", kOld);
  // Windows makes links only for accounts with the right to (Wine for none): then no link part.
  std::error_code noLink;
  // The target is old enough and ends in .log, so being a link is the one thing that keeps
  // link.log from being compressed.
  fs::create_symlink(fs::path(dir_.path()) / "elsewhere" / "target.log", log("link.log"), noLink);

  EXPECT_FALSE(compressOldLogsPass(dir_.path(), kNow));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(log(c.name)), !c.compressed);
    // For the row already ending in .zip this looks for a second .zip suffix, so archives must not
    // be archived again.
    EXPECT_EQ(fs::exists(log(c.name + ".zip")), c.compressed);
    if (!c.compressed) {
      EXPECT_EQ(readFile(log(c.name)), "text of " + c.name);
    }
  }
  if (noLink) return;
  EXPECT_TRUE(fs::is_symlink(log("link.log")));
  EXPECT_FALSE(fs::exists(log("link.log.zip")));
  EXPECT_EQ(readFile(fs::path(dir_.path()) / "elsewhere" / "target.log"), "outside");
}

TEST_F(CompressTest, ArchiveHoldsOneDeflatedEntryWithNameTimeAndBytes) {
  std::string bytes;
  for (int i = 0; i < 2000; ++i)
    bytes += "2024-05-01 10:00:00 [INFO] line " + std::to_string(i) + "\r\n";
  // The explicit length of 15 is needed because the text begins with a NUL, at which a plain C
  // string would end.
  bytes += std::string("\0\x01\xff binary tail", 15);
  // Zip times have a resolution of two seconds, so an even time is stored without loss.
  const std::int64_t mtime = kOld - kOld % 2;
  writeFile(log("2024-05-01.log"), bytes, mtime);
  const fs::path copy = fs::path(dir_.path()) / "expected";
  std::ofstream(copy, std::ios::binary) << bytes;

  ASSERT_FALSE(compressOldLogsPass(dir_.path(), kNow));

  // One entry, the bare file name without its folder, and method 8, which is deflate in the zip
  // format.
  EXPECT_EQ(inspect(log("2024-05-01.log.zip"), copy),
            "1\n2024-05-01.log 8 " + dosTime(mtime) + " True\n");
  EXPECT_LT(fs::file_size(log("2024-05-01.log.zip")), bytes.size() / 2);
  EXPECT_FALSE(fs::exists(log("2024-05-01.log")));
}

TEST_F(CompressTest, ReplacesAnExistingArchive) {
  // If these bytes survived, zipfile would reject the file and inspect would return an error text
  // instead of the entry.
  writeFile(log("2024-05-01.log.zip"), "not an archive", kOld);
  writeFile(log("2024-05-01.log"), "fresh", kOld);
  const fs::path copy = fs::path(dir_.path()) / "expected";
  std::ofstream(copy, std::ios::binary) << "fresh";

  ASSERT_FALSE(compressOldLogsPass(dir_.path(), kNow));

  EXPECT_EQ(inspect(log("2024-05-01.log.zip"), copy),
            "1\n2024-05-01.log 8 " + dosTime(kOld) + " True\n");
}

TEST_F(CompressTest, AFileThatCannotBeZippedEndsThePass) {
  struct Case {
    const char* name;
    void (*obstruct)(const fs::path& source);
    bool archiveLeft;
    // Root reads any file whatever its permissions, and Windows only marks it read-only.
    bool readableAnyway;
  };
  // The keep folder makes b.log.zip non-empty, so a plain remove could not clear the name either.
  const Case cases[] = {
      {"unreadable source",
       [](const fs::path& source) { fs::permissions(source, fs::perms::none); }, false, true},
      {"archive name taken by a folder",
       [](const fs::path& source) { fs::create_directories(source.string() + ".zip/keep"); }, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = fs::path(dir.path()) / "Log";
    for (const char* name : {"a.log", "b.log", "c.log"}) writeFile(root / name, name, kOld);
    c.obstruct(root / "b.log");
    if (c.readableAnyway && std::ifstream(root / "b.log").good()) continue;

    EXPECT_TRUE(compressOldLogsPass(dir.path(), kNow));

    // These checks rely on the order of the pass: a.log is done before b.log fails, and c.log,
    // which would come later, stays untouched. The source that failed is kept.
    EXPECT_TRUE(fs::exists(root / "a.log.zip"));
    EXPECT_FALSE(fs::exists(root / "a.log"));
    EXPECT_TRUE(fs::exists(root / "b.log"));
    EXPECT_EQ(fs::exists(root / "b.log.zip"), c.archiveLeft);
    EXPECT_TRUE(fs::exists(root / "c.log"));
    EXPECT_FALSE(fs::exists(root / "c.log.zip"));
    fs::permissions(root / "b.log", fs::perms::owner_all);
  }
}

TEST_F(CompressTest, OnlyTheProgramDirectorysLogFolderIsWalked) {
  writeFile(fs::path(dir_.path()) / "logs" / "2024-05-01.log", "elsewhere", kOld);
  writeFile(fs::path(dir_.path()) / "2024-05-02.log", "beside", kOld);

  // A missing Log folder counts as success, and the pass does not create one.
  EXPECT_FALSE(compressOldLogsPass(dir_.path(), kNow));

  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "logs" / "2024-05-01.log"));
  EXPECT_TRUE(fs::exists(fs::path(dir_.path()) / "2024-05-02.log"));
  EXPECT_FALSE(fs::exists(fs::path(dir_.path()) / "Log"));
}

TEST(CompressTask, NoPassAtStartThenOnePassPerPeriod) {
  // Never destroyed: a pass may still be finishing on the blocking pool when the test ends.
  static auto* ioc = new asio::io_context;
  TempDir slow;
  TempDir quick;
  // The task is given no time to use, so the file's age has to be set against the real clock.
  const std::int64_t old = std::time(nullptr) - 100'000;
  writeFile(fs::path(slow.path()) / "Log" / "a.log", "a", old);
  writeFile(fs::path(quick.path()) / "Log" / "a.log", "a", old);

  asio::co_spawn(*ioc, CompressOldLogs(slow.path()), r);
  asio::co_spawn(*ioc, CompressOldLogs(quick.path(), std::chrono::milliseconds(100)), r);
  // The context runs on this thread in slices of 10 ms until the quick source disappears; the
  // deadline keeps a broken task from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline &&
         fs::exists(fs::path(quick.path()) / "Log" / "a.log")) {
    ioc->run_for(std::chrono::milliseconds(10));
  }

  // The loop stops as soon as the source is gone, so the archive must be in place under its final
  // name before the source is deleted.
  EXPECT_TRUE(fs::exists(fs::path(quick.path()) / "Log" / "a.log.zip"));
  // With the default period no pass is due yet, so an untouched file shows that the task waits
  // before its first pass.
  EXPECT_TRUE(fs::exists(fs::path(slow.path()) / "Log" / "a.log"));
  EXPECT_FALSE(fs::exists(fs::path(slow.path()) / "Log" / "a.log.zip"));
}

}  // namespace
}  // namespace zgw
