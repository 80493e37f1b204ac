#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "backend_peer.h"
#include "control/cert.h"
#include "eventually.h"
#include "gateway_process.h"
#include "notify_socket.h"

namespace zgw {
namespace {

using test::eventually;
using test::GatewayProcess;
using test::within;
using test::writeFile;
using namespace std::chrono_literals;

constexpr std::string_view kListening = "[INFO] Zorvel Gateway controller starts listening on ";
constexpr const char* kCrt = "/zorv_gateway_ssl.crt";
constexpr const char* kKey = "/zorv_gateway_ssl.key";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

long serialOf(const std::string& pem) {
  BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (cert == nullptr) return -1;
  const long serial = ASN1_INTEGER_get(X509_get0_serialNumber(cert));
  X509_free(cert);
  return serial;
}

struct Pair {
  std::string crt, key;
};

// Starts a gateway whose program directory holds `files` (empty texts are left out) and waits
// for its listening line.
Pair startWith(GatewayProcess& gw, const Pair& files) {
  if (!files.crt.empty()) writeFile(gw.programDir() + kCrt, files.crt);
  if (!files.key.empty()) writeFile(gw.programDir() + kKey, files.key);
  gw.start();
  EXPECT_TRUE(gw.waitForLog(kListening, 20s));
  return {readFile(gw.programDir() + kCrt), readFile(gw.programDir() + kKey)};
}

TEST(ControlListener, GeneratesThePairOnFirstStartAndReusesItAfterwards) {
  Pair first;
  {
    GatewayProcess gw;
    first = startWith(gw, {});
    const std::string listening =
        std::string(kListening) + "127.0.0.1:" + std::to_string(gw.controlPort());
    const auto lines = gw.logLines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), listening), 1);
    struct stat st {};
    ASSERT_EQ(::stat((gw.programDir() + kKey).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(serialOf(first.crt), 1653);
  EXPECT_EQ(first.key.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  GatewayProcess again;
  const Pair second = startWith(again, first);
  EXPECT_EQ(second.crt, first.crt);
  EXPECT_EQ(second.key, first.key);
}

TEST(ControlListener, OneFileOfThePairMissingRegeneratesBoth) {
  Pair existing;
  {
    GatewayProcess gw;
    existing = startWith(gw, {});
  }
  for (const Pair& only : {Pair{existing.crt, ""}, Pair{"", existing.key}}) {
    GatewayProcess gw;
    const Pair now = startWith(gw, only);
    EXPECT_NE(now.crt, existing.crt);
    EXPECT_NE(now.key, existing.key);
    EXPECT_EQ(serialOf(now.crt), 1653);
  }
}

// A fatal end must read as a failure to a script and to a service manager, which then restarts
// the gateway; a service tells its manager it stops and never that it is ready.
void expectFatalEnd(GatewayProcess& gw, std::string_view line,
                    test::NotifySocket* notify = nullptr) {
  gw.start();
  EXPECT_EQ(gw.waitExit(20s), 1);
  EXPECT_TRUE(gw.waitForLog(line, 0ms));
  EXPECT_FALSE(gw.waitForLog(kListening, 0ms));
  if (notify == nullptr) return;
  EXPECT_EQ(notify->drain(),
            (std::vector<std::string>{"STOPPING=1\nSTATUS=Stopping", "STATUS=Stopped"}));
}

TEST(ControlListener, MismatchedPairIsFatalAndLeftAlone) {
  test::TempDir dir;
  generateSSLcert(dir.path() + "/a.crt", dir.path() + "/a.key");
  generateSSLcert(dir.path() + "/b.crt", dir.path() + "/b.key");
  const Pair mismatched{readFile(dir.path() + "/a.crt"), readFile(dir.path() + "/b.key")};

  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "console");
    test::NotifySocket notify;
    GatewayProcess gw(service ? test::underServiceManager(notify.path()) : test::GatewayOptions{});
    writeFile(gw.programDir() + kCrt, mismatched.crt);
    writeFile(gw.programDir() + kKey, mismatched.key);
    expectFatalEnd(gw, "[ERROR] Load x509 key pair error: ", service ? &notify : nullptr);
    EXPECT_EQ(readFile(gw.programDir() + kCrt), mismatched.crt);
    EXPECT_EQ(readFile(gw.programDir() + kKey), mismatched.key);
  }
}

TEST(ControlListener, PortInUseIsFatal) {
  for (const bool service : {false, true}) {
    SCOPED_TRACE(service ? "service" : "console");
    test::NotifySocket notify;
    GatewayProcess gw(service ? test::underServiceManager(notify.path()) : test::GatewayOptions{});
    asio::io_context ioc;
    asio::ip::tcp::acceptor taken(ioc, {asio::ip::address_v4::loopback(), gw.controlPort()});
    expectFatalEnd(gw,
                   "[ERROR] Failed to open the controller listener: ", service ? &notify : nullptr);
  }
}

// What a client limited to `version` and, below TLS 1.3, to the suites `suites` gets: the
// outcome of its handshake and one AUTH, and the suite agreed; with `renegotiate`, then the
// outcome of a renegotiation it asks for.
struct Outcome {
  std::error_code ec;
  std::string suite;
};

Outcome tryOffer(unsigned short port, int version, const char* suites = nullptr,
                 bool renegotiate = false) {
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx.native_handle(), version);
  SSL_CTX_set_max_proto_version(ctx.native_handle(), version);
  // Level 0, or the client could not offer TLS 1.1 or SHA-1 suites at all.
  SSL_CTX_set_security_level(ctx.native_handle(), 0);
  if (suites != nullptr) {
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx.native_handle(), suites), 1) << suites;
  }
  asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
  Outcome out{asio::error::timed_out, {}};
  std::array<char, 16> reply{};
  stream.lowest_layer().async_connect(
      {asio::ip::address_v4::loopback(), port}, [&](std::error_code ec) {
        if (ec) {
          out.ec = ec;
          return;
        }
        stream.async_handshake(asio::ssl::stream_base::client, [&](std::error_code ec) {
          if (ec) {
            out.ec = ec;
            return;
          }
          out.suite = SSL_get_cipher_name(stream.native_handle());
          asio::async_write(stream, asio::buffer("AUTH", 4), [&](std::error_code ec, std::size_t) {
            if (ec) {
              out.ec = ec;
              return;
            }
            stream.async_read_some(asio::buffer(reply), [&](std::error_code ec, std::size_t n) {
              out.ec = ec ? ec
                       : std::string(reply.data(), n) == "OK"
                           ? std::error_code{}
                           : make_error_code(std::errc::protocol_error);
              if (out.ec || !renegotiate) return;
              SSL_renegotiate(stream.native_handle());
              stream.async_handshake(asio::ssl::stream_base::client,
                                     [&](std::error_code ec) { out.ec = ec; });
            });
          });
        });
      });
  ioc.run_for(10s);
  return out;
}

// The gateway itself refused with the alert `reason`, and lives on.
void expectRefused(GatewayProcess& gw, const Outcome& got, int reason) {
  EXPECT_STREQ(got.ec.category().name(), asio::error::get_ssl_category().name())
      << got.ec.message();
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(got.ec.value())), reason) << got.ec.message();
  EXPECT_EQ(gw.waitExit(0ms), std::nullopt);
}

TEST(ControlListener, OffersTls12WithForwardSecrecyAndAeadOnlyAndTls13) {
  GatewayProcess gw;
  startWith(gw, {});
  for (const char* suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                            "ECDHE-RSA-CHACHA20-POLY1305"}) {
    const Outcome got = tryOffer(gw.controlPort(), TLS1_2_VERSION, suite);
    EXPECT_FALSE(got.ec) << suite << ": " << got.ec.message();
    EXPECT_EQ(got.suite, suite);
  }
  // A client offering everything still gets a suite of the offer.
  const Outcome any = tryOffer(gw.controlPort(), TLS1_2_VERSION, "ALL:@SECLEVEL=0");
  EXPECT_FALSE(any.ec) << any.ec.message();
  EXPECT_EQ(any.suite.rfind("ECDHE-RSA-", 0), 0u) << any.suite;
  const Outcome tls13 = tryOffer(gw.controlPort(), TLS1_3_VERSION);
  EXPECT_FALSE(tls13.ec) << tls13.ec.message();
  EXPECT_EQ(tls13.suite.rfind("TLS_", 0), 0u) << tls13.suite;

  // Key exchange without forward secrecy, CBC with SHA-1 or SHA-2, old protocols, and a
  // renegotiation.
  for (const char* suite :
       {"AES256-GCM-SHA384", "AES128-GCM-SHA256", "AES128-SHA", "ECDHE-RSA-AES128-SHA",
        "ECDHE-RSA-AES256-SHA384", "DHE-RSA-AES128-GCM-SHA256"}) {
    SCOPED_TRACE(suite);
    expectRefused(gw, tryOffer(gw.controlPort(), TLS1_2_VERSION, suite),
                  SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE);
  }
  expectRefused(gw, tryOffer(gw.controlPort(), TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"),
                SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
  expectRefused(gw, tryOffer(gw.controlPort(), TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true),
                SSL_R_NO_RENEGOTIATION);
  ASSERT_TRUE(gw.waitForLog("[ERROR] ZorvelFTP control read error: "));
}

int countLines(const GatewayProcess& gw, std::string_view text) {
  int n = 0;
  for (const std::string& line : gw.logLines()) n += line.find(text) != std::string::npos;
  return n;
}

// Polls until `text` shows up `n` times; the count at the end.
int waitForCount(const GatewayProcess& gw, std::string_view text, int n,
                 std::chrono::milliseconds timeout) {
  int seen = 0;
  eventually([&] { return (seen = countLines(gw, text)) >= n; }, timeout, 50ms);
  return seen;
}

// The real 60-second deadline, with three peers at once: one that never starts the handshake,
// one that is silent after it, and a logged-in one that sends KEEP every 20 seconds.
TEST(ControlListener, RealDeadlinesAfterSixtySeconds) {
  GatewayProcess gw;
  startWith(gw, {});
  test::BackendPeer::Options options;
  options.controlPort = gw.controlPort();
  options.password = std::string(GatewayProcess::kPassword);
  test::BackendPeer keeper(options, within(10s));
  keeper.login(within(10s));
  test::BackendPeer silent(options, within(10s));
  asio::io_context ioc;
  asio::ip::tcp::socket raw(ioc);
  raw.connect({asio::ip::address_v4::loopback(), gw.controlPort()});
  const auto accepted = std::chrono::steady_clock::now();

  for (int i = 1; i <= 3; ++i) {
    std::this_thread::sleep_until(accepted + i * 20s - 5s);
    EXPECT_EQ(keeper.command("KEEP", within(5s)), "OK");
  }
  const std::string rawAddress = "127.0.0.1:" + std::to_string(raw.local_endpoint().port());
  ASSERT_TRUE(gw.waitForLog("[INFO] ZorvelFTP control " + rawAddress + " disconnected.", 15s));
  // Three timeouts and the read error of the peer without a handshake, one timeout of the
  // silent one; nobody else has left.
  EXPECT_EQ(waitForCount(gw, "[ERROR] ZorvelFTP control timeout error: ", 4, 5s), 4);
  EXPECT_EQ(countLines(gw, "[ERROR] ZorvelFTP control read error: "), 1);
  EXPECT_EQ(countLines(gw, " disconnected."), 1);
  EXPECT_EQ(keeper.command("KEEP", within(5s)), "OK");
  EXPECT_EQ(silent.command("AUTH", within(5s)), "OK");
}

}  // namespace
}  // namespace zgw
