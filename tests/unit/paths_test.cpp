/*
 * Checks how the program's directory is derived from argument zero and how paths are tested and
 * created on a real file system. The fixture puts a regular file into a fresh temporary directory,
 * to stand where a directory is wanted.
 */
#include "gateway/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "log_capture.h"

namespace zgw {
namespace {

namespace fs = std::filesystem;

TEST(GetCurrentPath, TakesTheDirectoryOfArgumentZero) {
  const std::string cwd = fs::current_path().generic_string();
  struct Case {
    std::string argv0, want;
  };
  // A relative path is joined to the working directory and folded as text:
  // sub/../bin/zorvel-gateway gives cwd/bin although sub need not exist.
  for (const Case& c :
       {Case{"/opt/zorvel/zorvel-gateway", "/opt/zorvel"}, Case{"zorvel-gateway", cwd},
        Case{"./zorvel-gateway", cwd}, Case{"sub/../bin/zorvel-gateway", cwd + "/bin"},
        Case{"/opt//zorvel/./zorvel-gateway", "/opt/zorvel"}, Case{"/zorvel-gateway", "/"}}) {
    EXPECT_EQ(GetCurrentPath(c.argv0), c.want) << c.argv0;
  }
}

class PathsTest : public ::testing::Test {
 protected:
  PathsTest() { std::ofstream(dir.path() + "/file") << "x"; }
  test::TempDir dir;
};

TEST_F(PathsTest, PathExistsOnlyWhenItsStatusCanBeRead) {
  EXPECT_TRUE(PathExists(dir.path()));
  EXPECT_TRUE(PathExists(dir.path() + "/file"));
  EXPECT_FALSE(PathExists(dir.path() + "/missing"));
  EXPECT_FALSE(PathExists(dir.path() + "/file/below"));
}

TEST_F(PathsTest, MkDirCreatesMissingParents) {
  const std::string path = dir.path() + "/a/b/c";
  // An empty error code converts to false, so false means success here.
  EXPECT_FALSE(MkDir(path));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(MkDir(path));
}

TEST_F(PathsTest, MkDirLeavesAnExistingFileAndHidesFailuresOtherThanDenial) {
  EXPECT_FALSE(MkDir(dir.path() + "/file"));
  EXPECT_TRUE(fs::is_regular_file(dir.path() + "/file"));
  EXPECT_FALSE(MkDir(dir.path() + "/file/below"));  // not a directory: counted as success
  EXPECT_FALSE(PathExists(dir.path() + "/file/below"));
}

TEST_F(PathsTest, MkDirReportsADeniedAccess) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is never denied";
  const std::string locked = dir.path() + "/locked";
  // Mode 0500 lets the owner list and enter the directory but create nothing in it.
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  EXPECT_EQ(MkDir(locked + "/Log"), std::errc::permission_denied);
}

}  // namespace
}  // namespace zgw
