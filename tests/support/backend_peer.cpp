/*
 * Plays a backend towards the gateway: a blocking TLS control client and a small web server that
 * answers the login call-back. Each of the two owns a PeerRuntime, whose thread runs the
 * coroutines. The client's public calls hand a coroutine to that thread through runOn and wait for
 * its result, while the web server's accept loops run there detached and ask serve() for each
 * answer. Network waits go through bounded(), which turns a late operation into DeadlinePassed.
 * Both destructors stop their runtime before the sockets and handlers it uses are destroyed.
 */
#include "backend_peer.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <stdexcept>
#include <thread>

#include "control/digest.h"
#include "net/endpoint.h"

namespace zgw::test {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
namespace {
// Makes an operation complete with a tuple that starts with its error code instead of throwing, so
// each caller decides which errors matter. bounded() depends on this.
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
}

// One io_context and the thread that runs it. The work guard keeps run() from returning while no
// operation is pending, for example between two commands.
struct PeerRuntime {
  PeerRuntime() : thread([this] { ioc.run(); }) {}
  ~PeerRuntime() { stop(); }
  /// Ends the thread; operations still pending are destroyed with the io_context.
  void stop() {
    // The owners call stop() themselves and the destructor calls it again, so a second call has to
    // do nothing. It must come from another thread, since a thread cannot join itself.
    if (!thread.joinable()) return;
    work.reset();
    ioc.stop();
    thread.join();
  }
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  // Declared last because it starts running in the constructor, when ioc and work must already
  // exist.
  std::thread thread;
};

struct PeerAcceptor {
  tcp::acceptor acceptor;
};

struct PeerTls {
  // Must stay ahead of stream, which is constructed from it.
  asio::ssl::context context{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream;
  explicit PeerTls(asio::io_context& ioc) : stream(ioc, context) {}
};

namespace {

// A type of its own, so that closedBy and tryReadFrom can treat a timeout as a normal result and
// still let other errors through.
struct DeadlinePassed : std::runtime_error {
  DeadlinePassed() : std::runtime_error("deadline passed") {}
};

// Runs `task` on the runtime's thread and waits for it; its exceptions reach the caller.
template <class T>
T runOn(PeerRuntime& runtime, asio::awaitable<T> task) {
  // Blocks until the coroutine ends, which keeps the references it holds to the caller's objects
  // valid. Calling this from the runtime's own thread would deadlock.
  return asio::co_spawn(runtime.ioc, std::move(task), asio::use_future).get();
}

// Races one nothrow operation against the deadline.
template <class Result>
asio::awaitable<Result> bounded(asio::awaitable<Result> op, Deadline deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The first to finish wins and the other is cancelled; index 0 is the operation, 1 the timer.
  // Because op reports errors as values, a failed read also wins at once. If it threw instead, the
  // race would go on waiting for the timer.
  auto result = co_await (std::move(op) || timer.async_wait(nothrow));
  if (result.index() == 1) throw DeadlinePassed();
  co_return std::get<0>(std::move(result));
}

void check(const std::error_code& ec, const char* what) {
  if (ec) throw std::system_error(ec, what);
}

// Returns what a single read delivers, at most 4096 bytes, without waiting for more. The end of
// the connection counts as an error and throws.
template <class Stream>
asio::awaitable<std::string> readSomeFrom(Stream& stream, Deadline deadline) {
  std::string buf(4096, '\0');
  auto [ec, n] = co_await bounded(stream.async_read_some(asio::buffer(buf), nothrow), deadline);
  check(ec, "read");
  buf.resize(n);
  co_return buf;
}

// Takes the bytes by value so that they live in the coroutine's frame until the whole write is
// done.
template <class Stream>
asio::awaitable<void> writeTo(Stream& stream, std::string bytes, Deadline deadline) {
  auto [ec, n] =
      co_await bounded(asio::async_write(stream, asio::buffer(bytes), nothrow), deadline);
  check(ec, "write");
}

// Reads and throws away whatever still arrives, so a reply that comes during the wait is lost. An
// error of any kind, a reset as much as an orderly end, counts as closed.
template <class Stream>
asio::awaitable<bool> closedBy(Stream& stream, Deadline deadline) {
  try {
    for (;;) {
      std::string buf(4096, '\0');
      auto [ec, n] = co_await bounded(stream.async_read_some(asio::buffer(buf), nothrow), deadline);
      if (ec) co_return true;
    }
  } catch (const DeadlinePassed&) {
    co_return false;
  }
}

// Never suspends, but is a coroutine so that runOn can execute it on the thread that owns the
// socket. Errors are ignored because the other side may be gone already.
asio::awaitable<void> closeSocket(tcp::socket& socket) {
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  co_return;
}

asio::awaitable<void> connectSocket(tcp::socket& socket, tcp::endpoint to, Deadline deadline) {
  auto [ec] = co_await bounded(socket.async_connect(to, nothrow), deadline);
  check(ec, "connect");
}

// Takes a numeric address only, as make_address throws on a host name. Port 0 lets the system
// choose a free port, which local_endpoint() then reports.
std::unique_ptr<PeerAcceptor> listenLoopback(PeerRuntime& runtime, const std::string& host,
                                             unsigned short port) {
  const tcp::endpoint at(asio::ip::make_address(host), port);
  return std::make_unique<PeerAcceptor>(PeerAcceptor{tcp::acceptor(runtime.ioc, at)});
}

}  // namespace

// --- CallbackServer ---------------------------------------------------------------------------

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
};

// A throwaway self-signed certificate; the gateway checks none.
std::shared_ptr<asio::ssl::context> makeServerContext() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, KeyFree> cert(X509_new());
  if (!key || !cert) throw std::runtime_error("test certificate");
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from a minute ago, which tolerates a slightly slower clock on the other side, until a
  // day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("backend"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes after all the setters because the signature covers the fields they fill in.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("sign");

  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  // The context takes its own references to the certificate and the key, so both smart pointers
  // may release theirs on return.
  SSL_CTX_use_certificate(context->native_handle(), cert.get());
  SSL_CTX_use_PrivateKey(context->native_handle(), key.get());
  return context;
}

// Built on the first call and then shared by every CallbackServer in the process; the static's
// initialisation is thread-safe.
asio::ssl::context& serverContext() {
  static const auto context = makeServerContext();
  return *context;
}

std::string reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

// A non-empty location overrides the status with 302. For example, status 404 without a server or
// body gives "HTTP/1.1 404 Not Found", "Content-Length: 0" and "Connection: close".
std::string responseText(const CallbackServer::Answer& answer) {
  const bool redirect = !answer.location.empty();
  std::string out = "HTTP/1.1 " + std::to_string(redirect ? 302 : answer.status) + " " +
                    reasonOf(redirect ? 302 : answer.status) + "\r\n";
  if (redirect) out += "Location: " + answer.location + "\r\n";
  if (answer.server) out += "Server: " + *answer.server + "\r\n";
  const std::string& body = answer.body;
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return out + body;
}

template <class Stream>
asio::awaitable<void> serveOne(Stream& stream, CallbackServer& server) {
  // One deadline covers both reading the request and writing the answer.
  const Deadline deadline = within(std::chrono::seconds(10));
  std::string request;
  auto [ec, n] = co_await bounded(
      asio::async_read_until(stream, asio::dynamic_buffer(request, 8192), "\r\n\r\n", nothrow),
      deadline);
  // Also taken when the headers exceed the 8192 byte limit; the connection then ends without an
  // answer.
  if (ec) co_return;
  // "GET <target> HTTP/1.1"
  const std::size_t start = request.find(' ') + 1;
  // For "GET /gw_verify HTTP/1.1" start is 4 and the next space is at 14, so the ten characters of
  // "/gw_verify" are cut out.
  const std::string target = request.substr(start, request.find(' ', start) - start);
  const CallbackServer::Answer answer = server.serve(target);
  if (answer.hang) {
    // A timer that never expires keeps this coroutine suspended, and with it the connection open,
    // without blocking the thread for other sessions.
    asio::steady_timer forever(co_await asio::this_coro::executor, Deadline::max());
    co_await forever.async_wait(nothrow);
    co_return;
  }
  co_await writeTo(stream, responseText(answer), deadline);
}

asio::awaitable<void> serveHttp(tcp::socket socket, CallbackServer& server) {
  try {
    co_await serveOne(socket, server);
  } catch (const std::exception&) {
    // The client gave up; nothing to answer.
  }
}

asio::awaitable<void> serveHttps(tcp::socket socket, CallbackServer& server) {
  asio::ssl::stream<tcp::socket> stream(std::move(socket), serverContext());
  try {
    auto [ec] = co_await bounded(stream.async_handshake(asio::ssl::stream_base::server, nothrow),
                                 within(std::chrono::seconds(10)));
    if (ec) co_return;
    co_await serveOne(stream, server);
    // Bounded to a second because a client may drop the connection without answering the TLS
    // shutdown.
    co_await bounded(stream.async_shutdown(nothrow), within(std::chrono::seconds(1)));
  } catch (const std::exception&) {
  }
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, CallbackServer& server, bool tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    // Ends the loop once the acceptor is cancelled or closed; after other errors, such as a client
    // that left the queue early, it accepts again.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    // Each session is a coroutine of its own on the same thread, so a hanging one does not keep
    // the next client from being accepted.
    asio::co_spawn(
        acceptor.get_executor(),
        tls ? serveHttps(std::move(socket), server) : serveHttp(std::move(socket), server),
        asio::detached);
  }
}

}  // namespace

CallbackServer::CallbackServer(const std::string& host)
    : runtime_(std::make_shared<PeerRuntime>()),
      http_(listenLoopback(*runtime_, host, 0)),
      https_(listenLoopback(*runtime_, host, 0)) {
  serverContext();  // made here so that no session waits for the key
  asio::co_spawn(runtime_->ioc, acceptLoop(http_->acceptor, *this, false), asio::detached);
  asio::co_spawn(runtime_->ioc, acceptLoop(https_->acceptor, *this, true), asio::detached);
}

// Sessions still parked (hanging answers) go with the io_context.
CallbackServer::~CallbackServer() {
  // Must come first: once the thread has ended, no session can call serve() while the handler and
  // the lock are being destroyed.
  runtime_->stop();
}

unsigned short CallbackServer::httpPort() const {
  return http_->acceptor.local_endpoint().port();
}

unsigned short CallbackServer::httpsPort() const {
  return https_->acceptor.local_endpoint().port();
}

void CallbackServer::setHandler(Handler handler) {
  std::lock_guard lock(lock_);
  handler_ = std::move(handler);
}

std::size_t CallbackServer::requests() const {
  std::lock_guard lock(lock_);
  return requests_;
}

// Runs on the io thread, so a handler that blocks stalls both ports. The handler is copied under
// the lock and called outside it, which lets it call setHandler() or requests() without deadlock.
CallbackServer::Answer CallbackServer::serve(const std::string& target) {
  Handler handler;
  {
    std::lock_guard lock(lock_);
    ++requests_;
    handler = handler_;
  }
  if (!handler) return reply(404, std::nullopt, "");
  return handler(target);
}

CallbackServer::Answer CallbackServer::reply(int status, std::optional<std::string> server,
                                             std::string body) {
  Answer answer;
  answer.status = status;
  answer.server = std::move(server);
  answer.body = std::move(body);
  return answer;
}

CallbackServer::Answer CallbackServer::hanging() {
  Answer answer;
  answer.hang = true;
  return answer;
}

// With code "4711" and text "backend test" the body is the MD5 of "4711 backend test".
CallbackServer::Answer CallbackServer::genuine(const std::string& code, const std::string& text) {
  return reply(200, "ZorvelFTP (" + text + ")", md5Hex(code + " " + text));
}

// Empty fields are kept: "a||||b" gives "a", "" and "b", and an empty reply gives one empty field.
std::vector<std::string> infoFields(const std::string& reply) {
  std::vector<std::string> fields;
  for (std::size_t at = 0;;) {
    const std::size_t bar = reply.find("||", at);
    // Without a further bar the length is larger than what is left, and substr stops at the end of
    // the string.
    fields.push_back(reply.substr(at, bar - at));
    if (bar == std::string::npos) return fields;
    at = bar + 2;
  }
}

// --- BackendPeer ------------------------------------------------------------------------------

namespace {

asio::awaitable<void> connectTls(PeerTls& tls, tcp::endpoint to, Deadline deadline) {
  co_await connectSocket(tls.stream.next_layer(), to, deadline);
  auto [ec] = co_await bounded(tls.stream.async_handshake(asio::ssl::stream_base::client, nothrow),
                               deadline);
  check(ec, "handshake");
}

asio::awaitable<std::optional<std::string>> tryReadFrom(PeerTls& tls, Deadline deadline) {
  try {
    co_return co_await readSomeFrom(tls.stream, deadline);
  } catch (const DeadlinePassed&) {
    co_return std::nullopt;
  }
}

// Closes the TCP socket underneath without a TLS shutdown, so the gateway sees the connection
// break off.
asio::awaitable<void> closeTls(PeerTls& tls) {
  co_await closeSocket(tls.stream.next_layer());
}

void expectOk(const std::string& reply, const std::string& step) {
  if (reply != "OK") throw std::runtime_error(step + " answered \"" + reply + "\"");
}

}  // namespace

BackendPeer::BackendPeer(Options options, Deadline deadline)
    : options_(std::move(options)),
      callback_(options_.callbackHost.empty() ? options_.host : options_.callbackHost),
      runtime_(std::make_shared<PeerRuntime>()),
      tls_(std::make_unique<PeerTls>(runtime_->ioc)) {
  tls_->context.set_verify_mode(asio::ssl::verify_none);
  // The answer is computed once and captured by value, so it is the same for every request target
  // until a test sets another handler.
  callback_.setHandler([answer = CallbackServer::genuine(options_.code, options_.serverText)](
                           const std::string&) { return answer; });
  runOn(
      *runtime_,
      connectTls(*tls_, tcp::endpoint(asio::ip::make_address(options_.host), options_.controlPort),
                 deadline));
}

// Stops the io thread before tls_ is destroyed, since a pending operation may still use the
// stream.
BackendPeer::~BackendPeer() {
  runtime_->stop();
}

// The three steps share one deadline, and the first reply other than "OK" ends the login. With
// call-back port 50123 over plain HTTP the second message is "CODE 50123,0,4711".
void BackendPeer::login(Deadline deadline) {
  expectOk(command("AUTH", deadline), "AUTH");
  const unsigned short port = options_.https ? callback_.httpsPort() : callback_.httpPort();
  expectOk(
      command("CODE " + std::to_string(port) + (options_.https ? ",1," : ",0,") + options_.code,
              deadline),
      "CODE");
  expectOk(command("PASS " + options_.password, deadline), "PASS");
}

// Whatever the next read returns is taken as the reply, so an answer left over from an earlier
// send() would be mistaken for this one.
std::string BackendPeer::command(std::string_view text, Deadline deadline) {
  send(text, deadline);
  auto reply = tryRead(deadline);
  // Only the four-letter verb goes into the message, which keeps the password of a failed PASS out
  // of the output.
  if (!reply) throw std::runtime_error("no reply to " + std::string(text.substr(0, 4)));
  return *reply;
}

void BackendPeer::send(std::string_view text, Deadline deadline) {
  runOn(*runtime_, writeTo(tls_->stream, std::string(text), deadline));
}

// Only a passed deadline gives nullopt; a closed connection throws.
std::optional<std::string> BackendPeer::tryRead(Deadline deadline) {
  return runOn(*runtime_, tryReadFrom(*tls_, deadline));
}

bool BackendPeer::waitForClose(Deadline deadline) {
  return runOn(*runtime_, closedBy(tls_->stream, deadline));
}

void BackendPeer::close() {
  runOn(*runtime_, closeTls(*tls_));
}

std::string BackendPeer::addRule(const std::string& listenHost, unsigned short listenPort,
                                 const PeerListener& backend, int protocol, const std::string& flag,
                                 Deadline deadline) {
  return command("ADDP " + backend.host() + "," + std::to_string(backend.port()) + "," +
                     listenHost + "," + std::to_string(listenPort) + "," +
                     std::to_string(protocol) + "," + flag,
                 deadline);
}

// Names the rule by its two addresses alone, in the same order as addRule, without protocol or
// flag.
std::string BackendPeer::deleteRule(const std::string& listenHost, unsigned short listenPort,
                                    const PeerListener& backend, Deadline deadline) {
  return command("DELP " + backend.host() + "," + std::to_string(backend.port()) + "," +
                     listenHost + "," + std::to_string(listenPort),
                 deadline);
}

}  // namespace zgw::test
