#include "platform/process_linux.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/process.h"
#include "platform/service_control.h"

namespace zgw {
namespace {

// Unique per run, so these tests never meet the gateway's own guard or another test run.
std::string uniqueName(const char* what) {
  return std::string("zgw-test-") + what + "-" + std::to_string(::getpid());
}

TEST(InstanceGuard, AnswerFollowsTheMutexError) {
  struct Case {
    std::uint32_t error;
    bool want;
  };
  for (const Case c : {Case{0, false}, Case{kErrorAlreadyExists, true}, Case{5, false}}) {
    SCOPED_TRACE(c.error);
    std::string asked;
    EXPECT_EQ(isRunning([&](const std::string& name) {
                asked = name;
                return c.error;
              }),
              c.want);
    EXPECT_EQ(asked, kMutexName);
  }
}

TEST(InstanceGuard, HeldByAnotherProcessUntilItEnds) {
  const std::string name = uniqueName("held");
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here: take the guard, say so, wait to be released.
    ::close(ready[0]);
    ::close(release[1]);
    const std::uint32_t error = createPlatformMutex(name);
    const char answer = error == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &answer, 1);
    char byte;
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char answer = 0;
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ASSERT_EQ(answer, 'y');

  EXPECT_TRUE(isRunning([&](const std::string&) { return createPlatformMutex(name); }));

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  // Freed with the process that held it; then held by this one for the rest of its life.
  EXPECT_FALSE(isRunning([&](const std::string&) { return createPlatformMutex(name); }));
  EXPECT_TRUE(isRunning([&](const std::string&) { return createPlatformMutex(name); }));
}

TEST(InstanceGuard, AnotherFailureIsNotAnInstance) {
  const std::string tooLong(200, 'x');
  EXPECT_EQ(createPlatformMutex(tooLong), static_cast<std::uint32_t>(ENAMETOOLONG));
  EXPECT_FALSE(isRunning([&](const std::string&) { return createPlatformMutex(tooLong); }));
}

}  // namespace
}  // namespace zgw
