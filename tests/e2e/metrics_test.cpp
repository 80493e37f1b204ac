/*
 * Runs a gateway with its metrics endpoint switched on, relays a known number of echo exchanges
 * through it and checks that the exported counters match. One test reads the endpoint directly
 * over HTTP and compares exact text lines; the other lets a real Prometheus process scrape it and
 * asks that process for the values. Counts settle a little after the clients are done, so both
 * poll with a deadline instead of reading once. The external programs are looked up on the PATH,
 * and a test skips where its program is missing.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <thread>

#include "eventually.h"
#include "gateway_rig.h"
#include "load_peer.h"
#include "peer.h"

namespace zgw::load {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::within;

constexpr int kFtp = 1;
// Expected values derive from this number; one test relays it in two halves of 12, so it has to
// stay even.
constexpr int kClients = 24;
constexpr std::string_view kHello = "hello";

/// A program on the PATH, or nothing.
std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  // The bound is inclusive so that an empty last entry still gets its turn. With "/a:/b" the first
  // pass tries "/a/name" and sets start to 3, the second ends at 5 and tries "/b/name", and start
  // 6 ends the loop.
  for (std::size_t start = 0; start <= dirs.size();) {
    // find gives npos after the last colon; min turns that into the end of the string.
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

/// An echo exchange through the gateway: the mode byte and "hello" up, "hello" back.
void echoOnce(unsigned short port) {
  auto conn = test::Peer::connectTo(port);
  conn.send(std::string(1, static_cast<char>(Mode::echo)) + std::string(kHello));
  EXPECT_EQ(conn.readExactly(kHello.size()), kHello);
}

/// `promtool check metrics` on `text`: its exit status and what it printed.
std::pair<int, std::string> promtoolCheck(const std::string& promtool, const std::string& text,
                                          const std::string& dir) {
  const std::string out = dir + "/promtool.txt";
  // A popen stream goes one way, here into the program's input, so its output and errors go to a
  // file that is read afterwards.
  FILE* pipe = ::popen((promtool + " check metrics > " + out + " 2>&1").c_str(), "w");
  if (pipe == nullptr) return {-1, "cannot start promtool"};
  std::fwrite(text.data(), 1, text.size(), pipe);
  // pclose closes the input, which lets promtool see the end of the text, and waits for it to
  // exit, so the output file is complete when it is read.
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::readFile(out)};
}

/// A Prometheus server of its own on loopback, scraping `target` every second; stopped by its
/// pid on destruction.
class PrometheusServer {
 public:
  PrometheusServer(const std::string& binary, const std::string& target, const std::string& dir)
      : port_(test::freePort()) {
    const std::string config = dir + "/prometheus.yml";
    // The temporary stream is closed at the end of this statement, so the configuration is on disk
    // before the server starts.
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                             "scrape_configs:\n  - job_name: zorvel-gateway\n"
                             "    static_configs:\n      - targets: ['"
                          << target << "']\n";
    const std::string args[] = {
        binary, "--config.file=" + config, "--storage.tsdb.path=" + dir + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"};
    const std::string log = dir + "/prometheus.log";
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      // The pointers refer to the strings in args, which stay alive until execv replaces the
      // process. If execv fails, _exit ends the child without running the test program's exit
      // handlers or flushing its copied buffers.
      std::vector<char*> argv;
      for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PrometheusServer() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same pid a second time.
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  /// The single value of an instant query, or nothing (no answer yet, or no sample).
  std::optional<double> query(const std::string& expression) {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1);
    const auto answer =
        client.Get("/api/v1/query", httplib::Params{{"query", expression}}, httplib::Headers{});
    // While the server is still starting, the connection is refused and there is no answer;
    // callers poll again.
    if (!answer || answer->status != 200) return std::nullopt;
    // The one series' sample: "value":[<time>,"<value>"].
    const std::string& body = answer->body;
    // A failed search passes npos on to the next step, so one check at the end covers all three.
    // For "value":[17.5,"24"], open is at the comma, open + 2 at the 2, close at the final quote,
    // and the length close - open - 2 is 2, giving 24.
    const auto sample = body.find("\"value\":[");
    const auto open = sample == std::string::npos ? sample : body.find(",\"", sample);
    const auto close = open == std::string::npos ? open : body.find('"', open + 2);
    if (close == std::string::npos) return std::nullopt;
    return std::stod(body.substr(open + 2, close - open - 2));
  }

  /// Polls `expression` until it gives `want`; the last value seen otherwise.
  std::optional<double> waitFor(const std::string& expression, double want) {
    std::optional<double> got;
    // An empty optional never equals a number, so a failed query counts as not yet there. Since
    // got is overwritten on each poll, it ends up empty if the last query failed.
    eventually([&] { return (got = query(expression)) == want; }, 60s, 250ms);
    return got;
  }

 private:
  unsigned short port_;
  pid_t pid_ = -1;
};

class Metrics : public ::testing::Test {
 protected:
  // Static because it runs while the fixture's members are still being initialised.
  static test::GatewayOptions withMetricsOn(unsigned short port) {
    test::GatewayOptions options;
    options.extraSettings =
        "\t<MetricsAddress>127.0.0.1:" + std::to_string(port) + "</MetricsAddress>\n";
    return options;
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(metricsPort_); }

  // Members are initialised in the order of declaration: the port must be chosen before gateway_
  // is configured with it.
  unsigned short metricsPort_ = test::freePort();
  BackendFarm backends_{1, true, "127.0.0.1"};
  GatewayRig gateway_{withMetricsOn(metricsPort_)};
  test::TempDir dir_;
};

// The answer is well-formed for promtool and holds what the gateway did; every other request is
// refused with 404.
TEST_F(Metrics, TheScrapeIsWellFormedAndCountsTheRelays) {
  const unsigned short port = gateway_.addRule(kFtp, backends_.addresses());
  for (int i = 0; i < kClients; ++i) echoOnce(port);

  httplib::Client client("127.0.0.1", metricsPort_);
  // The label set is left without its closing brace, so that a direction label can be added before
  // it is closed.
  const std::string series = "{listen=\"127.0.0.1:" + std::to_string(port) + "\",backend=\"" +
                             backends_.addresses().front() + "\"";
  const std::string settled = "zorvel_gateway_relays_open" + series + "} 0\n";
  std::string body;
  // The last relay ends a moment after its client has had its echo.
  for (const auto deadline = within(10s);
       body.find(settled) == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    const auto answer = client.Get("/metrics");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    body = answer->body;
  }
  const std::string clients = std::to_string(kClients);
  // With 24 clients, 24 * (1 + 5) = 144 bytes go up, mode byte included, and 24 * 5 = 120 come
  // back. The newline after a value keeps 24 from matching 240.
  for (const std::string& line : {
           settled,
           "zorvel_gateway_relays_total" + series + "} " + clients + "\n",
           "zorvel_gateway_relayed_bytes_total" + series + ",direction=\"client_to_backend\"} " +
               std::to_string(kClients * (1 + kHello.size())) + "\n",
           "zorvel_gateway_relayed_bytes_total" + series + ",direction=\"backend_to_client\"} " +
               std::to_string(kClients * kHello.size()) + "\n",
           "zorvel_gateway_backend_connect_failures_total" + series + "} 0\n",
           "zorvel_gateway_sessions_total " + clients + "\n",
           std::string("zorvel_gateway_listeners_open 1\n"),
           "zorvel_gateway_listen_backends{listen=\"127.0.0.1:" + std::to_string(port) + "\"} 1\n",
           std::string("# TYPE zorvel_gateway_backend_withdrawn gauge\n"),
           std::string("zorvel_gateway_control_connections_open 1\n"),
           std::string("zorvel_gateway_control_logins_total{result=\"succeeded\"} 1\n"),
           std::string("zorvel_gateway_build_info{version=\""),
           std::string("# TYPE zorvel_gateway_relays_total counter\n"),
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << line << "\n" << body;
  }

  const auto promtool = onPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  const auto [status, said] = promtoolCheck(*promtool, body, dir_.path());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");

  // Near misses of the served path, and the right path with the wrong method.
  for (const auto& [method, path] : {std::pair{"GET", "/"}, std::pair{"GET", "/metrics/x"},
                                     std::pair{"POST", "/metrics"}, std::pair{"GET", "/metric"}}) {
    const auto answer = std::string(method) == "GET" ? client.Get(path) : client.Post(path);
    ASSERT_TRUE(answer) << method << " " << path;
    EXPECT_EQ(answer->status, 404) << method << " " << path;
  }
}

// A Prometheus server scrapes the gateway while clients are relayed and sees every one of them.
TEST_F(Metrics, APrometheusServerSeesEveryRelay) {
  const auto binary = onPath("prometheus");
  if (!binary) GTEST_SKIP() << "prometheus is not installed (Debian package prometheus)";
  const unsigned short port = gateway_.addRule(kFtp, backends_.addresses());
  // Local to the test body, so the server is stopped before the fixture removes the directory it
  // writes to.
  PrometheusServer prometheus(*binary, target(), dir_.path());
  // Prometheus sets up to 1 after a successful scrape, so the relays start once scraping is known
  // to work.
  EXPECT_EQ(prometheus.waitFor("up{job=\"zorvel-gateway\"}", 1), 1);

  for (int i = 0; i < kClients / 2; ++i) echoOnce(port);
  // Relays made between scrapes, while the server keeps scraping.
  EXPECT_EQ(prometheus.waitFor("sum(zorvel_gateway_relays_total)", kClients / 2), kClients / 2);
  for (int i = kClients / 2; i < kClients; ++i) echoOnce(port);

  // The counter is cumulative: the second half brings it from 12 to 24.
  EXPECT_EQ(prometheus.waitFor("sum(zorvel_gateway_relays_total)", kClients), kClients);
  EXPECT_EQ(prometheus.waitFor("sum(zorvel_gateway_relays_open)", 0), 0);
  EXPECT_EQ(
      prometheus.waitFor("sum(zorvel_gateway_relayed_bytes_total{direction=\"backend_to_client\"})",
                         kClients * kHello.size()),
      kClients * kHello.size());
  EXPECT_EQ(prometheus.waitFor("zorvel_gateway_sessions_total", kClients), kClients);
}

}  // namespace
}  // namespace zgw::load
