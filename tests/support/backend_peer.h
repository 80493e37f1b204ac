#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "peer.h"

namespace zgw::test {

/// Blocking calls take an absolute deadline and throw std::runtime_error when it passes.
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline within(std::chrono::milliseconds d) {
  return std::chrono::steady_clock::now() + d;
}

/// The io thread that a peer object runs its sockets on; shared with the connections it makes
/// and stopped when the last of them goes.
struct PeerRuntime;
struct PeerAcceptor;
struct PeerTls;

/// The web port that answers the login call-back, over HTTP and HTTPS (self-signed certificate)
/// at once, each on its own loopback port. Serves one request per connection.
class CallbackServer {
 public:
  struct Answer {
    int status = 200;
    /// The whole "Server" header value; no header when empty.
    std::optional<std::string> server;
    std::string body;
    /// When set, a 302 to this location instead of `status`.
    std::string location;
    /// Read the request and never answer (until the server is destroyed).
    bool hang = false;
  };
  /// Takes the request target (e.g. "/gw_verify"), returns the answer.
  using Handler = std::function<Answer(const std::string& target)>;

  explicit CallbackServer(const std::string& host = "127.0.0.1");
  ~CallbackServer();
  unsigned short httpPort() const;
  unsigned short httpsPort() const;
  void setHandler(Handler handler);
  /// Requests served so far.
  std::size_t requests() const;
  /// Counts one request and asks the handler for its answer (called by the serving sessions).
  Answer serve(const std::string& target);

  /// An answer with these parts.
  static Answer reply(int status, std::optional<std::string> server, std::string body);
  /// An answer that never comes.
  static Answer hanging();
  /// The answer a genuine backend gives: "Server: Name (<text>)" and the MD5 of "<code> <text>".
  static Answer genuine(const std::string& code, const std::string& text);

 private:
  std::shared_ptr<PeerRuntime> runtime_;
  std::unique_ptr<PeerAcceptor> http_;
  std::unique_ptr<PeerAcceptor> https_;
  mutable std::mutex lock_;  // guards handler_ and requests_
  Handler handler_;
  std::size_t requests_ = 0;
};

/// The fields of an INFO reply ("a||b||...").
std::vector<std::string> infoFields(const std::string& reply);

/// A backend server's control connection to the gateway: TLS without a certificate check, and
/// its own call-back web server for CODE.
class BackendPeer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    unsigned short controlPort = 0;
    std::string password;
    /// The bracketed text of the call-back's Server header, and the code CODE sends.
    std::string serverText = "backend test";
    std::string code = "4711";
    /// CODE's scheme flag: the call-back over HTTPS.
    bool https = false;
    /// Where the call-back server listens; empty means `host`. The gateway calls back the
    /// address the control connection comes from.
    std::string callbackHost = {};
  };

  /// Connects and completes the TLS handshake.
  BackendPeer(Options options, Deadline deadline);
  ~BackendPeer();

  /// AUTH, CODE against the own call-back server, PASS; throws when a reply is not "OK".
  void login(Deadline deadline);
  /// Sends `text` as one message and returns the one reply; throws when none comes.
  std::string command(std::string_view text, Deadline deadline);
  /// Sends one message without waiting for a reply.
  void send(std::string_view text, Deadline deadline);
  /// One reply, or nullopt when none arrives before the deadline (the connection stays usable).
  std::optional<std::string> tryRead(Deadline deadline);
  /// True when the gateway closes the connection before the deadline.
  bool waitForClose(Deadline deadline);
  /// Drops the control connection at once.
  void close();

  /// "ADDP" for a rule: listen host/port, this backend's data address, protocol, flag.
  std::string addRule(const std::string& listenHost, unsigned short listenPort,
                      const PeerListener& backend, int protocol, const std::string& flag,
                      Deadline deadline);
  std::string deleteRule(const std::string& listenHost, unsigned short listenPort,
                         const PeerListener& backend, Deadline deadline);

  CallbackServer& callback() { return callback_; }
  const Options& options() const { return options_; }

 private:
  Options options_;
  CallbackServer callback_;
  std::shared_ptr<PeerRuntime> runtime_;
  std::unique_ptr<PeerTls> tls_;
};

}  // namespace zgw::test
