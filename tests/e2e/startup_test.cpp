#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "../support/gateway_process.h"
#include "gateway/settings.h"

namespace zgw {
namespace {

using test::GatewayOptions;
using test::GatewayProcess;
using namespace std::chrono_literals;

constexpr std::string_view kStarted = "[INFO] Zorvel Gateway started";
constexpr std::string_view kNowStarting = "Now starting Zorvel Gateway service...\n";

bool hasLogDirectory(const GatewayProcess& gw) {
  return std::filesystem::exists(gw.programDir() + "/Log");
}

TEST(Startup, ConsoleStartLogsStartedAndRewritesTheSettings) {
  const std::string port = std::to_string(test::freeLoopbackPort());
  GatewayOptions options;
  options.settings =
      "<?xml version='1.0'?>\n<!-- set up by hand -->\n<ZorvelGateway>"
      "<ListenerPort>" +
      port +
      "</ListenerPort><Extra>gone</Extra>"
      "<ListenerAddress>127.0.0.1</ListenerAddress><FailoverTimer> 0 </FailoverTimer>"
      "</ZorvelGateway>\n";
  GatewayProcess gw(options);
  ::chmod((gw.programDir() + "/settings.xml").c_str(), 0644);
  gw.start();

  ASSERT_TRUE(gw.waitForLog(kStarted, 5s));
  EXPECT_EQ(gw.stdoutText(), kNowStarting);
  XMLConfig want;
  want.ListenerPort = port;
  want.ListenerAddress = "127.0.0.1";
  want.FailoverTimer = 0;  // the runtime clamps it; the file keeps what was read
  const std::string file = gw.programDir() + "/settings.xml";
  EXPECT_EQ(test::readFile(file), renderSettings(want));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(gw.waitExit(0ms)) << "a console gateway runs until it is ended";
}

TEST(Startup, SecondConsoleInstanceEndsAtOnce) {
  GatewayProcess first;
  first.start();
  ASSERT_TRUE(first.waitForLog(kStarted));

  GatewayProcess second;
  second.start();
  EXPECT_EQ(second.waitExit(5s), 0);
  EXPECT_EQ(second.stdoutText(), kNowStarting);
  EXPECT_FALSE(hasLogDirectory(second));
  EXPECT_FALSE(first.waitExit(0ms));
}

TEST(Startup, MissingSettingsPrintsTheErrorWaitsAndEnds) {
  GatewayOptions options;
  options.noSettings = true;
  GatewayProcess gw(options);
  const auto began = std::chrono::steady_clock::now();
  gw.start();
  EXPECT_EQ(gw.waitExit(15s), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
  EXPECT_EQ(gw.stdoutText(),
            "ERROR: Cannot find configuration file, please launch the setup package first.\n");
  EXPECT_FALSE(hasLogDirectory(gw));
}

TEST(Startup, BareProgramNameFindsTheProgramDirectoryInTheWorkingDirectory) {
  GatewayOptions options;
  options.argv0 = "zorvel-gateway";
  GatewayProcess gw(options);
  gw.start();
  EXPECT_TRUE(gw.waitForLog(kStarted));
}

TEST(Startup, ProgramDirectoryComesFromArgumentZeroNotTheExecutable) {
  test::TempDir elsewhere;
  GatewayOptions options;
  options.argv0 = "zorvel-gateway";
  options.workDir = elsewhere.path();
  GatewayProcess gw(options);  // settings.xml sits beside the executable, not in workDir
  gw.start();
  EXPECT_EQ(gw.waitExit(15s), 0);
  EXPECT_EQ(gw.stdoutText(),
            "ERROR: Cannot find configuration file, please launch the setup package first.\n");
}

TEST(Startup, ServiceModeOutsideTheServiceManagerEndsAtOnce) {
  GatewayOptions options;
  options.args = {"service"};
  GatewayProcess gw(options);
  gw.start();
  EXPECT_EQ(gw.waitExit(5s), 0);
  EXPECT_EQ(gw.stdoutText(), kNowStarting);
  EXPECT_FALSE(hasLogDirectory(gw));
}

}  // namespace
}  // namespace zgw
