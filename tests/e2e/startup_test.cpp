#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backend_peer.h"
#include "eventually.h"
#include "gateway/settings.h"
#include "gateway_process.h"
#include "notify_socket.h"
#include "peer.h"

namespace zgw {
namespace {

using test::GatewayOptions;
using test::GatewayProcess;
using namespace std::chrono_literals;

constexpr std::string_view kStarted = "[INFO] Zorvel Gateway started";
constexpr std::string_view kNowStarting = "Now starting Zorvel Gateway service...\n";
constexpr std::string_view kNoSettings =
    "ERROR: Cannot find configuration file, please launch the setup package first.\n";
constexpr std::string_view kEmptyPassword = "[ERROR] The control password is empty: ";
constexpr std::string_view kReady = "READY=1\nSTATUS=Running";
const std::vector<std::string> kStoppedNotifications{"STOPPING=1\nSTATUS=Stopping",
                                                     "STATUS=Stopped"};

bool hasLogDirectory(const GatewayProcess& gw) {
  return std::filesystem::exists(gw.programDir() + "/Log");
}

long countLines(const GatewayProcess& gw, std::string_view text) {
  const auto lines = gw.logLines();
  return std::count_if(lines.begin(), lines.end(), [text](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

// Whether a TCP connect to 127.0.0.1:`port` is accepted right now.
bool acceptsNow(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

TEST(Startup, ConsoleStartLogsStartedAndRewritesTheSettings) {
  const std::string port = std::to_string(test::freePort());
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
  EXPECT_TRUE(gw.stdoutText().starts_with(kNowStarting)) << gw.stdoutText();
  XMLConfig want;
  want.ListenerPort = port;
  want.ListenerAddress = "127.0.0.1";
  want.FailoverTimer = 0;  // the runtime clamps it; the file keeps what was read
  const std::string file = gw.programDir() + "/settings.xml";
  EXPECT_EQ(test::readFile(file), renderSettings(want));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));
  EXPECT_EQ(countLines(gw, kEmptyPassword), 1);
  EXPECT_FALSE(gw.waitExit(0ms)) << "a console gateway runs until it is ended";
}

// A typo must not cost the operator the file, nor open the control port with a default password
// unnoticed: the file stays, the error says where, and the values before it count.
TEST(Startup, SettingsWithAnErrorAreLeftAsTheyAreAndTheValuesReadCount) {
  const unsigned short port = test::freePort();
  const std::string settings =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n\t<ListenerPort>" +
      std::to_string(port) +
      "</ListenerPort>\n\t<ListenerAddress>127.0.0.1</ListenerAddress>\n"
      "\t<Password>a&b</Password>\n</ZorvelGateway>";
  GatewayOptions options;
  options.settings = settings;
  GatewayProcess gw(options);
  const std::string file = gw.programDir() + "/settings.xml";
  ::chmod(file.c_str(), 0644);
  gw.start();

  ASSERT_TRUE(gw.waitForLog(kStarted, 5s));
  EXPECT_TRUE(gw.waitForLog(
      "[ERROR] Settings file " + file + ", line 5, column 15: not well-formed (invalid token); ",
      0ms));
  EXPECT_EQ(countLines(gw, kEmptyPassword), 1);
  EXPECT_EQ(test::readFile(file), settings);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // The port read before the error is used, and the default password is what it is today.
  ASSERT_TRUE(gw.waitForLog(
      "[INFO] Zorvel Gateway controller starts listening on 127.0.0.1:" + std::to_string(port),
      20s));
  test::BackendPeer backend({.controlPort = port, .password = ""}, test::within(20s));
  backend.login(test::within(10s));
  EXPECT_EQ(backend.command("KEEP", test::within(5s)), "OK");
}

// The check runs what a start checks and nothing else: it writes no key pair, opens no port and
// ends with 0 only when a start would read the settings whole and load the pair.
TEST(Startup, CheckReportsTheSettingsAndTheCertificatePairAndStartsNothing) {
  struct Case {
    const char* name;
    std::string extraSettings;
    std::string certificate;  // written with a key of its own making; empty writes no pair
    int exitCode;
    std::string printed;
  };
  const std::vector<Case> cases{
      {"sound, no pair yet", "", "", 0, "missing: a start writes a new one"},
      {"settings error", "\t<Password>a&b</Password>\n", "", 1,
       ", line 10, column 15: not well-formed (invalid token)"},
      {"certificate that does not load", "", "not a certificate", 1,
       "[ERROR] Load x509 key pair error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    options.extraSettings = c.extraSettings;
    options.args = {"--check"};
    GatewayProcess gw(options);
    if (!c.certificate.empty()) {
      test::writeFile(gw.programDir() + "/zorv_gateway_ssl.crt", c.certificate);
      test::writeFile(gw.programDir() + "/zorv_gateway_ssl.key", c.certificate);
    }
    gw.start();
    EXPECT_EQ(gw.waitExit(10s), c.exitCode);
    EXPECT_NE(gw.stdoutText().find(c.printed), std::string::npos) << gw.stdoutText();
    EXPECT_EQ(gw.stdoutText().find("Now starting"), std::string::npos);
    EXPECT_FALSE(acceptsNow(gw.controlPort()));
    EXPECT_FALSE(hasLogDirectory(gw));
    if (c.certificate.empty()) {
      EXPECT_FALSE(std::filesystem::exists(gw.programDir() + "/zorv_gateway_ssl.key"));
    }
  }
}

// The relay path an operator or a test asks for is the one taken, and the log says so.
TEST(Startup, RelayPathAskedForInTheEnvironmentIsLogged) {
  const std::pair<std::string, std::string_view> cases[] = {
      {"epoll", "[INFO] Relay path: epoll, as ZGW_RELAY asks"},
      {"portable", "[INFO] Relay path: portable, as ZGW_RELAY asks"},
  };
  for (const auto& [value, line] : cases) {
    GatewayOptions options;
    options.environment = {"ZGW_RELAY=" + value};
    GatewayProcess gw(options);
    gw.start();
    ASSERT_TRUE(gw.waitForLog(kStarted)) << value;
    EXPECT_EQ(countLines(gw, "[INFO] Relay path: "), 1) << value;
    EXPECT_EQ(countLines(gw, line), 1) << value;
  }
}

// The first run shows the generated password and then where to go on: the control port, the
// metrics and the log, as the settings give them.
TEST(Startup, ConsoleStartTellsWhereTheGatewayServes) {
  const unsigned short metricsPort = test::freePort();
  const std::string unusable = "127.0.0.1:99999";  // a metrics address that cannot be opened
  struct Case {
    std::string name;
    std::string settings;  // empty: the test kit's settings, with a password
    std::string extra;
    std::vector<std::string> want;
  };
  const std::string controlPort = std::to_string(test::freePort());
  const std::vector<Case> cases{
      {"metrics served",
       "",
       "<MetricsAddress>127.0.0.1:" + std::to_string(metricsPort) + "</MetricsAddress>",
       {"(TLS). Backends log in with the Password of @/settings.xml.\n",
        "  Metrics:      http://127.0.0.1:" + std::to_string(metricsPort) +
            "/metrics\n  Status page:  http://127.0.0.1:" + std::to_string(metricsPort) + "/\n"}},
      {"metrics address unusable",
       "",
       "<MetricsAddress>" + unusable + "</MetricsAddress>",
       {"  Metrics:      " + unusable + " could not be opened; the log says why\n"}},
      {"every address, no password, no metrics",
       "<ZorvelGateway><ListenerPort>" + controlPort +
           "</ListenerPort><ListenerAddress>*</ListenerAddress></ZorvelGateway>",
       "",
       {"  Control port: port " + controlPort +
            " on every local address (TLS). Backends log in with the Password of "
            "@/settings.xml, which is empty: set one.\n",
        "  Metrics:      none (no MetricsAddress in settings.xml)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    if (!c.settings.empty()) options.settings = c.settings;
    options.extraSettings = c.extra;
    GatewayProcess gw(options);
    gw.start();
    ASSERT_TRUE(test::eventually([&] { return gw.stdoutText().ends_with("Ctrl-C.\n"); }));
    const std::string out = gw.stdoutText();
    EXPECT_TRUE(out.starts_with(std::string(kNowStarting) + "Zorvel Gateway is running.\n")) << out;
    std::vector<std::string> want = c.want;
    want.push_back("  Log:          @/Log/, a file a day (YYYY-MM-DD.log)\n");
    if (c.settings.empty()) {
      want.push_back("  Control port: 127.0.0.1:" + std::to_string(gw.controlPort()) + " (TLS)");
    }
    for (std::string line : want) {
      if (const auto at = line.find('@'); at != std::string::npos) {
        line.replace(at, 1, gw.programDir());
      }
      EXPECT_NE(out.find(line), std::string::npos) << "no \"" << line << "\" in:\n" << out;
    }
  }
}

// "Running" and "already running, ended" must not look the same; the output and exit status stay
// those scripts know.
TEST(Startup, SecondConsoleInstanceEndsAtOnce) {
  GatewayProcess first;
  first.start();
  ASSERT_TRUE(first.waitForLog(kStarted));

  GatewayOptions options;
  options.captureStderr = true;
  GatewayProcess second(options);
  second.start();
  EXPECT_EQ(second.waitExit(5s), 0);
  EXPECT_EQ(second.stdoutText(), kNowStarting);
  EXPECT_EQ(second.stderrText(),
            "Another Zorvel Gateway is running on this machine; this one ends.\n");
  EXPECT_FALSE(hasLogDirectory(second));
  EXPECT_FALSE(first.waitExit(0ms));
}

TEST(Startup, MissingSettingsPrintsTheErrorWaitsAndFails) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "console");
    test::NotifySocket notify;
    GatewayOptions options;
    options.noSettings = true;
    GatewayProcess gw(service ? test::underServiceManager(notify.path(), options) : options);
    const auto began = std::chrono::steady_clock::now();
    gw.start();
    EXPECT_EQ(gw.waitExit(15s), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 2900ms);
    EXPECT_EQ(gw.stdoutText(), kNoSettings);
    EXPECT_FALSE(hasLogDirectory(gw));
    // The service manager hears of the stop, and never of readiness.
    EXPECT_EQ(notify.drain(), service ? kStoppedNotifications : std::vector<std::string>{});
  }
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
  EXPECT_EQ(gw.waitExit(15s), 1);
  EXPECT_EQ(gw.stdoutText(), kNoSettings);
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

// A service manager that starts what depends on the gateway once it is ready must find the
// control port open then.
TEST(Startup, ServiceModeReportsReadyOnlyOnceTheControlPortAccepts) {
  test::NotifySocket notify;
  GatewayProcess gw(test::underServiceManager(notify.path()));
  gw.start();
  ASSERT_EQ(notify.next(20s), kReady);
  EXPECT_TRUE(acceptsNow(gw.controlPort()));
  EXPECT_TRUE(gw.waitForLog(kStarted));
  EXPECT_EQ(countLines(gw, kEmptyPassword), 0);

  // A gateway that is up drains on a stop, and extends systemd's stop time-out by the default
  // 30 s of drain and 10 s of margin.
  ASSERT_EQ(::kill(gw.pid(), SIGTERM), 0);
  EXPECT_EQ(gw.waitExit(10s), 0);
  EXPECT_EQ(notify.drain(),
            (std::vector<std::string>{"STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC=40000000",
                                      "STATUS=Stopped"}));
}

}  // namespace
}  // namespace zgw
