// The settings rewrite against what POSIX file systems add: modes, owners, links and limits.
#include "gateway/settings.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "../support/log_capture.h"

namespace zgw {
namespace {

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// is on disk when this returns.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(SettingsPosix, WriteReplacesTheFileWithMode0600AndItsOwner) {
  test::TempDir dir;
  const std::string file = dir.path() + "/settings.xml";
  writeFile(file,
            "<ZorvelGateway><Password>old and much longer than the new text</Password>"
            "<!-- note --><Extra/></ZorvelGateway>");
  // An explicit chmod makes the starting mode independent of the umask and different from 0600, so
  // the later mode check passes only if the rewrite set it.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  // Only root may give a file to another user, so the owner part runs only then. A file newly made
  // by root would not belong to 1234:5678 unless the rewrite carried the owner over.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file.c_str(), 1234, 5678), 0);
  }
  XMLConfig config;
  EXPECT_FALSE(readSettings(file, config).has_value());
  EXPECT_EQ(config.Password, "old and much longer than the new text");
  config.Password = "new";
  EXPECT_FALSE(writeSettings(file, config));
  EXPECT_EQ(test::readFile(file), renderSettings(config));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

TEST(SettingsPosix, WriteThroughALinkReplacesItsTarget) {
  test::TempDir dir;
  const std::string target = dir.path() + "/kept-elsewhere.xml";
  const std::string link = dir.path() + "/settings.xml";
  writeFile(target, "<ZorvelGateway/>");
  // Renaming a new file onto the link's own path would turn the link into a regular file and leave
  // the target old; the two checks at the end tell these cases apart.
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  XMLConfig config;
  config.Password = "new";
  EXPECT_FALSE(writeSettings(link, config));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::readFile(target), renderSettings(config));
}

// Lowers this process's file size limit for the life of the object; a write beyond it then
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // Ignored before the limit drops, so that no write can meet the limit while the signal still
    // kills the process.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit lowered = previous_;
    // Only the soft limit moves. The hard limit stays, which lets the destructor raise the soft
    // one again without privileges.
    lowered.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};

TEST(SettingsPosix, ARewriteCutShortMidWriteLeavesTheOldFileWhole) {
  constexpr std::string_view kOld =
      "<ZorvelGateway>\n  <Password>the operator's own</Password>\n</ZorvelGateway>\n";
  XMLConfig config;
  config.Password = "the operator's own";
  test::TempDir dir;
  const std::string file = dir.path() + "/settings.xml";
  writeFile(file, kOld);
  std::error_code error;
  {
    // The XML declaration and the root tag take 55 bytes, so 64 falls inside the opening Password
    // tag. The limit covers every file this process writes, hence the block: it is lifted before
    // the checks report anything.
    const FileSizeLimit limit(64);
    error = writeSettings(file, config);
  }
  EXPECT_TRUE(error);
  EXPECT_EQ(test::readFile(file), kOld);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
}

}  // namespace
}  // namespace zgw
