// The Windows build of the gateway in the console under Wine, played against from this side of
// loopback as a backend does. Skipped when ZGW_WINDOWS_GATEWAY names no zorvel-gateway.exe (the
// windows preset builds it). Wine's prefix is made in a temporary directory and removed after.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <thread>

#include "backend_peer.h"
#include "gateway/settings.h"
#include "gateway_process.h"
#include "peer.h"

namespace zgw::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The test appends "\r\n" to this text when it reads the log file, so the text has to be the very
// end of its log line.
constexpr std::string_view kStarted = "[INFO] Zorvel Gateway started";
// Expected at the very start of standard output, from the refused second instance as well as from
// the first.
constexpr std::string_view kNowStarting = "Now starting Zorvel Gateway service...";

std::string wineRun() {
  return std::string(ZGW_SOURCE_DIR) + "/scripts/wine-run";
}

// A Wine prefix of its own for the suite; its wineserver ends every process started in it.
class WinePrefix {
 public:
  // path_ is built from dir_, so dir_ has to stay declared before it: members are initialised in
  // order of declaration. A failed creation is kept in ok_ for the test to assert on.
  WinePrefix() : path_(dir_.path() + "/prefix") {
    ok_ = std::system(("'" + wineRun() + "' --create '" + path_ + "'").c_str()) == 0;
  }
  // Runs while dir_ still exists, since members are destroyed after the destructor body. The exit
  // status is dropped because a destructor cannot report it to the test.
  ~WinePrefix() { (void)std::system(("'" + wineRun() + "' --remove '" + path_ + "'").c_str()); }
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  bool ok_ = false;
};

// Both gateways of the test get the same WINEPREFIX from here. That puts them under one
// wineserver, which is what lets the second one see a named mutex held by the first.
GatewayOptions underWine(const std::string& binary, const WinePrefix& prefix) {
  GatewayOptions options;
  options.binary = binary;
  options.launcher = {wineRun()};
  options.environment = {"WINEPREFIX=" + prefix.path(), "ZGW_WINE_TIMEOUT=300"};
  return options;
}

// Uses local time, not UTC. The result is ten characters of date and four of suffix, which fit the
// buffer with their terminator.
std::string todaysLogName() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char name[32];
  std::strftime(name, sizeof name, "%Y-%m-%d.log", &tm);
  return name;
}

// Prints the time since `from` without asserting on it, so slowness alone fails nothing but the
// waits with explicit limits. std::endl flushes, which keeps the figure visible if a later step
// hangs.
void figure(const char* what, Clock::time_point from) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
  std::cout << "[ figure ] " << what << ": " << ms.count() << " ms" << std::endl;
}

TEST(WineConsole, ServesABackendAndItsClientsAndRefusesASecondInstance) {
  const char* binary = std::getenv("ZGW_WINDOWS_GATEWAY");
  // The null test has to come first, since fs::exists would otherwise build a path from a null
  // pointer.
  if (binary == nullptr || !fs::exists(binary)) {
    GTEST_SKIP() << "ZGW_WINDOWS_GATEWAY names no built zorvel-gateway.exe";
  }
  const auto prefixStart = Clock::now();
  // Declared before the gateways and therefore destroyed after them: the prefix is not removed
  // until their destructors have run.
  WinePrefix prefix;
  ASSERT_TRUE(prefix.ok()) << "wineboot failed";
  figure("Wine prefix made", prefixStart);

  GatewayOptions options = underWine(binary, prefix);
  const std::string port = std::to_string(freePort());
  // The text holds a comment, an Extra element and the address after the port. None of that is in
  // the rendering of `want` below, so the test passes only once the gateway has rewritten the file
  // in its own form.
  options.settings = "<?xml version='1.0'?>\n<!-- set up by hand -->\n<ZorvelGateway><Password>" +
                     std::string(GatewayProcess::kPassword) + "</Password><ListenerPort>" + port +
                     "</ListenerPort><Extra>gone</Extra>"
                     "<ListenerAddress>127.0.0.1</ListenerAddress></ZorvelGateway>\n";
  GatewayProcess gateway(options);
  const auto start = Clock::now();
  gateway.start();

  // Started from its program directory: the log, the settings rewrite and the key pair there.
  ASSERT_TRUE(gateway.waitForLog(kStarted, 120s)) << gateway.stdoutText();
  figure("console start to the started line", start);
  ASSERT_TRUE(gateway.waitForLog(
      "[INFO] Zorvel Gateway controller starts listening on 127.0.0.1:" + port, 120s));
  figure("console start to the control port listening (key pair generated)", start);
  // rfind with position 0 can match nowhere but at the start, which makes this a starts-with test.
  EXPECT_EQ(gateway.stdoutText().rfind(kNowStarting, 0), 0u) << gateway.stdoutText();
  XMLConfig want;
  want.Password = std::string(GatewayProcess::kPassword);
  want.ListenerPort = port;
  want.ListenerAddress = "127.0.0.1";
  // Compares the whole text, so a leftover element or a different layout fails as well as a wrong
  // value.
  EXPECT_EQ(readFile(gateway.programDir() + "/settings.xml"), renderSettings(want));
  EXPECT_FALSE(fs::exists(gateway.programDir() + "/settings.xml.tmp"));
  EXPECT_TRUE(fs::exists(gateway.programDir() + "/zorv_gateway_ssl.crt"));
  EXPECT_TRUE(fs::exists(gateway.programDir() + "/zorv_gateway_ssl.key"));
  const std::string log = readFile(gateway.programDir() + "/Log/" + todaysLogName());
  // The line ending directly follows the message here, so a log written with a bare line feed
  // would not match.
  EXPECT_NE(log.find(std::string(kStarted) + "\r\n"), std::string::npos) << "a daily log, CRLF";
  EXPECT_NE(log.find("[INFO] Relay path: portable, on I/O completion ports\r\n"),
            std::string::npos);

  // A backend logs in through the call-back and asks for the status.
  const auto loginStart = Clock::now();
  BackendPeer backend({.controlPort = static_cast<unsigned short>(std::stoi(port)),
                       .password = std::string(GatewayProcess::kPassword)},
                      within(30s));
  backend.login(within(30s));
  figure("TLS connection and login with the call-back", loginStart);
  EXPECT_TRUE(gateway.waitForLog(" logged in.", 10s));
  const std::vector<std::string> info = infoFields(backend.command("INFO", within(10s)));
  // Fatal, unlike the checks around it, because the next line indexes into the fields.
  ASSERT_EQ(info.size(), 8u);
  EXPECT_EQ(info[1], "Windows x86_64");

  // An FTP rule: the client is relayed with its preamble and gets a session line and a close
  // record.
  PeerListener data;
  const unsigned short listenPort = freePort();
  EXPECT_EQ(backend.addRule("127.0.0.1", listenPort, data, 1, "0", within(10s)), "OK");
  ASSERT_TRUE(gateway.waitForLog("[INFO] Added ZorvelFTP host: " + data.address(), 10s));
  const auto relayStart = Clock::now();
  Peer client = Peer::connectTo(listenPort, "127.0.0.1", "", 10s);
  ASSERT_TRUE(client.connected());
  auto accepted = data.acceptWithPreamble(10s);
  ASSERT_TRUE(accepted);
  auto& [relayed, preamble] = *accepted;
  // The preamble is 16 bytes: the nine characters of the address and seven zero bytes of padding.
  EXPECT_EQ(preamble, std::string("127.0.0.1") + std::string(7, '\0'));
  client.send("USER anonymous\r\n");
  // This request is 16 bytes and the answer below is 8; both sizes come back in the close record.
  EXPECT_EQ(relayed.readExactly(16, 10s), "USER anonymous\r\n");
  relayed.send("331 ok\r\n");
  EXPECT_EQ(client.readExactly(8, 10s), "331 ok\r\n");
  figure("client connect to the first answer relayed back", relayStart);
  const std::string bulk(8 << 20, 'z');
  const auto bulkStart = Clock::now();
  // Sending needs a thread of its own: 8 MiB can exceed what the sockets and the relay buffer, and
  // a blocking send would then wait for a reader that has not started.
  std::thread backendSide([&relayed, &bulk] { relayed.send(bulk); });
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 8 MiB strings.
  EXPECT_TRUE(client.readExactly(bulk.size(), 60s) == bulk);
  backendSide.join();
  figure("8 MiB from the backend to the client", bulkStart);
  // Read while the socket is still open, because the close record is checked against it after
  // client.close().
  const std::string clientAddress = client.localAddress();
  EXPECT_TRUE(gateway.waitForLog("[FTP] (00000001) " + clientAddress + " <=> " + data.address() +
                                     " (local listener 127.0.0.1:" + std::to_string(listenPort) +
                                     ")",
                                 10s));
  client.close();
  // To the client went the 8 bytes of the answer and the 8388608 of the bulk, 8388616 in all. The
  // text stops after the comma, leaving the rest of the record unchecked.
  EXPECT_TRUE(gateway.waitForLog("[INFO] (00000001) FTP session closed: client " + clientAddress +
                                     ", backend " + data.address() + ", 16 bytes to the backend, " +
                                     std::to_string(8 + bulk.size()) + " bytes to the client, ",
                                 10s));

  // A second console instance finds the named mutex held and ends at once.
  GatewayOptions secondOptions = underWine(binary, prefix);
  GatewayProcess second(secondOptions);
  second.start();
  EXPECT_EQ(second.waitExit(60s), 0);
  EXPECT_EQ(second.stdoutText().rfind(kNowStarting, 0), 0u) << second.stdoutText();
  // With no Log directory in its program directory, the second instance must have ended before it
  // opened a log.
  EXPECT_FALSE(fs::exists(second.programDir() + "/Log"));
  // A zero wait merely polls: it asks whether the process has ended without giving it time to do
  // so.
  EXPECT_FALSE(gateway.waitExit(0ms)) << "the first gateway runs on";
  // Reached after failed EXPECT checks alone; a failed ASSERT has already returned from the test.
  if (HasFailure()) {
    for (const std::string& line : gateway.logLines()) std::cout << "gateway log: " << line << "\n";
  }
}

}  // namespace
}  // namespace zgw::test
