#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "eventually.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "peer.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

constexpr int kFtp = 1;
constexpr int kHttp = 3;
constexpr std::string_view kHello = "hello";
constexpr std::uint64_t kUp = 1 + kHello.size();  // the mode byte and the text
constexpr std::uint64_t kDown = kHello.size();
constexpr int kEachBackendAtLeast = 3;
constexpr int kMostSources = 200;

/// What the test did through one backend of one rule.
struct Done {
  std::uint64_t total = 0;
  std::uint64_t open = 0;
};

class Status : public ::testing::Test {
 protected:
  static test::GatewayOptions withMetricsOn(unsigned short port) {
    test::GatewayOptions options;
    options.extraSettings =
        "\t<MetricsAddress>127.0.0.1:" + std::to_string(port) + "</MetricsAddress>\n";
    return options;
  }

  json status() {
    httplib::Client client("127.0.0.1", metricsPort_);
    const auto answer = client.Get("/status.json");
    if (!answer || answer->status != 200) return json();
    EXPECT_EQ(answer->get_header_value("Content-Type"), "application/json");
    return json::parse(answer->body);
  }

  /// The entry of `listen` in the status, or null.
  static const json* listenOf(const json& s, const std::string& listen) {
    for (const json& l : s["listens"]) {
      if (l["address"] == listen) return &l;
    }
    return nullptr;
  }

  static const json* backendOf(const json& listen, const std::string& backend) {
    for (const json& b : listen["backends"]) {
      if (b["address"] == backend) return &b;
    }
    return nullptr;
  }

  /// Echo clients through `port`, each from its own loopback address, until each backend has
  /// had a few; the first `held` of each backend stay connected. Tells which backend served
  /// each from the backends' own counts.
  std::map<std::string, Done> relay(unsigned short port, int held) {
    std::map<std::string, Done> done;
    const auto addresses = backends_.addresses();
    const auto enough = [&] {
      for (const auto& a : addresses) {
        if (done[a].total < kEachBackendAtLeast) return false;
      }
      return true;
    };
    for (int i = 0; i < kMostSources && !enough(); ++i) {
      const auto before = backends_.totals().connections;
      auto conn = test::Peer::connectTo(port, "127.0.0.1", "127.0.1." + std::to_string(++source_));
      conn.send(std::string(1, static_cast<char>(Mode::echo)) + std::string(kHello));
      EXPECT_EQ(conn.readExactly(kHello.size()), kHello);
      EXPECT_EQ(backends_.totals().connections, before + 1);
      const std::string backend = servedBy();
      Done& d = done[backend];
      ++d.total;
      if (d.open < static_cast<std::uint64_t>(held)) {
        ++d.open;
        held_.push_back(std::move(conn));
      }
    }
    EXPECT_TRUE(enough());
    return done;
  }

  /// The backend whose count of connections has grown since the last call.
  std::string servedBy() {
    const auto addresses = backends_.addresses();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      const std::uint64_t now = backends_.counters(i).connections;
      if (now != seen_[i]) {
        seen_[i] = now;
        return addresses[i];
      }
    }
    return "";
  }

  static void expectFigures(const json& b, const Done& d, const std::string& where) {
    SCOPED_TRACE(where);
    EXPECT_EQ(b["relaysOpen"], d.open);
    EXPECT_EQ(b["relaysTotal"], d.total);
    EXPECT_EQ(b["bytesToBackend"], d.total * kUp);
    EXPECT_EQ(b["bytesToClient"], d.total * kDown);
    EXPECT_EQ(b["connectFailures"], 0);
    EXPECT_EQ(b["withdrawn"], false);
    EXPECT_EQ(b["removed"], false);
  }

  const std::int64_t startedAfter_ = std::time(nullptr);  // before the gateway below
  unsigned short metricsPort_ = test::freePort();
  BackendFarm backends_{2, true};
  GatewayRig gateway_{withMetricsOn(metricsPort_)};
  std::vector<test::Peer> held_;
  std::map<std::size_t, std::uint64_t> seen_;
  int source_ = 0;
};

bool listenFailed(const json& s) {
  const json& errors = s["recentErrors"];
  return std::any_of(errors.begin(), errors.end(), [](const json& line) {
    return line.get<std::string>().find("[ERROR] Failed on listening: ") != std::string::npos;
  });
}

std::string listenText(unsigned short port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Two rules share two backends; every figure of /status.json is what the clients did.
TEST_F(Status, CountsEachBackendOfEachRuleAsTheClientsDid) {
  const unsigned short ftp = gateway_.addRule(kFtp, backends_.addresses());
  const unsigned short http = gateway_.addRule(kHttp, backends_.addresses());
  const auto ftpDone = relay(ftp, 2);
  const auto httpDone = relay(http, 0);

  // The last relays end a moment after their clients had their echo.
  json s;
  const auto settled = [&] {
    s = status();
    for (const auto& [port, done] : {std::pair{ftp, &ftpDone}, std::pair{http, &httpDone}}) {
      const json* l = listenOf(s, listenText(port));
      if (l == nullptr) return false;
      for (const json& b : (*l)["backends"]) {
        if (b["relaysOpen"] != done->at(b["address"].get<std::string>()).open) return false;
      }
    }
    return true;
  };
  ASSERT_TRUE(eventually(settled, 10s, 50ms)) << s.dump(1);

  for (const auto& [port, protocol, done] :
       {std::tuple{ftp, "FTP", &ftpDone}, std::tuple{http, "HTTP", &httpDone}}) {
    const json* l = listenOf(s, listenText(port));
    ASSERT_NE(l, nullptr) << s.dump(1);
    EXPECT_EQ((*l)["protocol"], protocol);
    EXPECT_EQ((*l)["open"], true);
    EXPECT_EQ((*l)["failoverWaiting"], false);
    ASSERT_EQ((*l)["backends"].size(), 2u);
    double shares = 0;
    for (const json& b : (*l)["backends"]) {
      expectFigures(b, done->at(b["address"].get<std::string>()),
                    std::string(protocol) + " " + b.dump());
      shares += b["share"].get<double>();
    }
    EXPECT_NEAR(shares, 1.0, 1e-4);
  }

  const json& g = s["gateway"];
  EXPECT_FALSE(g["version"].get<std::string>().empty());
  EXPECT_GE(g["startTime"], startedAfter_);
  EXPECT_LE(g["startTime"], std::time(nullptr));
  EXPECT_GE(g["uptimeSeconds"], 0);
  EXPECT_FALSE(g["relayPath"].get<std::string>().empty());
  EXPECT_EQ(g["settings"]["MetricsAddress"], listenText(metricsPort_));
  EXPECT_FALSE(g["settings"].contains("Password"));
  EXPECT_EQ(s.dump().find(test::GatewayProcess::kPassword), std::string::npos);
  EXPECT_EQ(g["controlConnectionsOpen"], 1);
  EXPECT_EQ(g["loginsSucceeded"], 1);
  EXPECT_EQ(g["loginsFailed"], 0);
  std::uint64_t ftpClients = 0;
  for (const auto& [backend, d] : ftpDone) ftpClients += d.total;
  EXPECT_EQ(g["sessions"], ftpClients);  // HTTP clients have no session line

  ASSERT_EQ(s["controlConnections"].size(), 1u);
  const json& c = s["controlConnections"][0];
  EXPECT_GE(c["loggedInAt"], g["startTime"]);
  EXPECT_GE(c["lastCommandAt"], c["loggedInAt"]);
  EXPECT_EQ(c["rules"].size(), 4u);
  for (const json& rule : c["rules"]) {
    EXPECT_TRUE(rule["listen"] == listenText(ftp) || rule["listen"] == listenText(http)) << rule;
  }

  // The held FTP clients are what stays open; letting them go closes their relays.
  held_.clear();
  ASSERT_TRUE(eventually(
      [&] {
        s = status();
        const json* l = listenOf(s, listenText(ftp));
        return l != nullptr && (*l)["backends"][0]["relaysOpen"] == 0 &&
               (*l)["backends"][1]["relaysOpen"] == 0;
      },
      10s, 50ms))
      << s.dump(1);
}

// A backend removed by DELP keeps its figures and leaves the ring; a failover rule stands by
// while a listener is open; a data-channel listener waits for its peer; a failed listen and a
// failed login show.
TEST_F(Status, ShowsRemovedBackendsStandbysAndWaitingDataListeners) {
  const unsigned short port = gateway_.addRule(kFtp, backends_.addresses());
  const auto done = relay(port, 0);
  const std::string gone = backends_.addresses().front();
  const std::string stays = backends_.addresses().back();
  const auto colon = gone.rfind(':');
  const std::string rule =
      gone.substr(0, colon) + "," + gone.substr(colon + 1) + ",127.0.0.1," + std::to_string(port);
  ASSERT_EQ(gateway_.control().command("DELP " + rule, test::within(5s)), "OK");

  const unsigned short standby = test::freePort();
  ASSERT_EQ(
      gateway_.control().command(
          "ADDP 127.0.0.1,2121,127.0.0.1," + std::to_string(standby) + ",5,1", test::within(5s)),
      "OK");
  const unsigned short data = test::freePort();
  ASSERT_EQ(gateway_.control().command(
                "ADDP 127.0.0.1,3131,127.0.0.1," + std::to_string(data) + ",6,127.0.0.9",
                test::within(5s)),
            "OK");
  // The metrics have the port.
  ASSERT_EQ(
      gateway_.control().command(
          "ADDP 127.0.0.1,21,127.0.0.1," + std::to_string(metricsPort_) + ",1,0", test::within(5s)),
      "OK");
  test::BackendPeer guesser({.controlPort = gateway_.process().controlPort(), .password = "wrong"},
                            test::within(5s));
  EXPECT_THROW(guesser.login(test::within(10s)), std::exception);

  json s;
  ASSERT_TRUE(eventually(
      [&] {
        s = status();
        return !s.is_null() && s["dataListeners"].size() == 1 && listenFailed(s) &&
               s["gateway"]["loginsFailed"] == 1 && listenOf(s, listenText(standby)) != nullptr;
      },
      10s, 50ms))
      << s.dump(1);

  const json* l = listenOf(s, listenText(port));
  ASSERT_NE(l, nullptr);
  ASSERT_EQ((*l)["backends"].size(), 2u);
  const json& serving = (*l)["backends"][0];  // the ring's members come first
  EXPECT_EQ(serving["address"], stays);
  EXPECT_EQ(serving["share"], 1.0);
  expectFigures(serving, done.at(stays), "serving");
  const json& removed = (*l)["backends"][1];
  EXPECT_EQ(removed["address"], gone);
  EXPECT_EQ(removed["removed"], true);
  EXPECT_EQ(removed["withdrawn"], false);
  EXPECT_EQ(removed["share"], 0.0);
  EXPECT_EQ(removed["relaysTotal"], done.at(gone).total);
  EXPECT_EQ(removed["bytesToBackend"], done.at(gone).total * kUp);

  const json* waiting = listenOf(s, listenText(standby));
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ((*waiting)["protocol"], "SFTP");
  EXPECT_EQ((*waiting)["open"], false);
  EXPECT_EQ((*waiting)["failoverWaiting"], true);
  ASSERT_EQ((*waiting)["backends"].size(), 1u);
  EXPECT_EQ((*waiting)["backends"][0]["address"], "127.0.0.1:2121");
  EXPECT_EQ((*waiting)["backends"][0]["waiting"], true);

  const json& d = s["dataListeners"][0];
  EXPECT_EQ(d["listen"], listenText(data));
  EXPECT_EQ(d["target"], "127.0.0.1:3131");
  EXPECT_EQ(d["expectedPeer"], "127.0.0.9");
  EXPECT_GT(d["remainingSeconds"], 0);
  EXPECT_LE(d["remainingSeconds"], 20);

  EXPECT_TRUE(listenFailed(s)) << s["recentErrors"];
  // The guesser is still connected, not logged in.
  ASSERT_EQ(s["controlConnections"].size(), 2u);
  EXPECT_EQ(s["controlConnections"][1]["loggedInAt"], 0);
  EXPECT_EQ(s["controlConnections"][1]["rules"].size(), 0u);
  EXPECT_EQ(s["gateway"]["controlConnectionsOpen"], 2);
}

/// A program run to its end with its output in files; killed by its pid after `limit`.
/// Gives its exit status, or -1.
int runToEnd(const std::vector<std::string>& args, const std::string& out, const std::string& err,
             std::chrono::seconds limit) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) < 0 || ::dup2(errFd, 2) < 0) ::_exit(126);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                std::chrono::duration_cast<std::chrono::milliseconds>(limit), 20ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Debian's Chromium, headless, on a fresh profile, with what the page logs to its console
/// written to standard error.
class Browser {
 public:
  static constexpr const char* kBinary = "/usr/bin/chromium";

  /// The page's serialised DOM after it loaded, and every console line.
  std::pair<std::string, std::vector<std::string>> dumpDom(const std::string& url) {
    return run({"--dump-dom", url});
  }
  /// A PNG of the page at `width` × `height`, and every console line.
  std::vector<std::string> screenshot(const std::string& url, const std::string& png, int width,
                                      int height) {
    return run({"--screenshot=" + png,
                "--window-size=" + std::to_string(width) + "," + std::to_string(height), url})
        .second;
  }

 private:
  std::pair<std::string, std::vector<std::string>> run(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {kBinary,
                                     "--headless",
                                     "--no-sandbox",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + dir_.path() + "/profile",
                                     "--enable-logging=stderr",
                                     "--v=0"};
    args.insert(args.end(), extra.begin(), extra.end());
    const std::string out = dir_.path() + "/out.txt";
    const std::string err = dir_.path() + "/err.txt";
    EXPECT_EQ(runToEnd(args, out, err, 120s), 0) << test::readFile(err);
    std::vector<std::string> console;
    std::istringstream lines(test::readFile(err));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(":CONSOLE") != std::string::npos) console.push_back(line);
    }
    return {test::readFile(out), console};
  }

  test::TempDir dir_;
};

// A real browser loads the page without a console message (no blocked load, no script), finds
// the backend tables and the graphs, and shows a rule's markup as text. The screenshot stays in
// the build tree.
TEST_F(Status, ABrowserShowsThePageAndTheMarkupOfARuleAsText) {
  if (::access(Browser::kBinary, X_OK) != 0) {
    GTEST_SKIP() << "Chromium is not installed (Debian package chromium)";
  }
  const unsigned short port = gateway_.addRule(kFtp, backends_.addresses());
  relay(port, 1);
  const std::string markup = "<script>alert(1)</script><b>bold</b>";
  const unsigned short marked = test::freePort();
  ASSERT_EQ(
      gateway_.control().command(
          "ADDP " + markup + ",21,127.0.0.1," + std::to_string(marked) + ",1,0", test::within(5s)),
      "OK");
  ASSERT_TRUE(
      gateway_.process().waitForLog("Started listening on the address " + listenText(marked)));
  // The graph draws a stretch once a second has passed since the first sample.
  ASSERT_TRUE(eventually(
      [&] {
        const json s = status();
        return !s.is_null() && !s["throughput"].empty() && !s["throughput"][0]["points"].empty();
      },
      10s, 100ms));

  Browser browser;
  const std::string url = "http://" + listenText(metricsPort_) + "/";
  const auto [dom, console] = browser.dumpDom(url);
  EXPECT_TRUE(console.empty()) << ::testing::PrintToString(console);
  for (const std::string& part : {
           std::string("<table class=\"backends\">"),
           std::string("<svg class=\"graph\""),
           std::string("<meta http-equiv=\"refresh\" content=\"10\">"),
           std::string("&lt;script&gt;alert(1)&lt;/script&gt;&lt;b&gt;bold&lt;/b&gt;:21"),
           backends_.addresses().front(),
       }) {
    EXPECT_NE(dom.find(part), std::string::npos) << part << "\n" << dom;
  }
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("<b>"), std::string::npos);
  // A stretch of the graph: two points at least.
  EXPECT_NE(dom.find("<polyline points=\""), dom.find("<polyline points=\"\""));

  const std::string png = std::string(ZGW_ARTEFACT_DIR) + "/status-page.png";
  std::filesystem::create_directories(ZGW_ARTEFACT_DIR);
  std::filesystem::remove(png);
  const auto shotConsole = browser.screenshot(url + "?refresh=0", png, 1100, 1400);
  EXPECT_TRUE(shotConsole.empty()) << ::testing::PrintToString(shotConsole);
  EXPECT_EQ(test::readFile(png).substr(0, 8), "\x89PNG\r\n\x1a\n");
}

}  // namespace
}  // namespace zgw::load
