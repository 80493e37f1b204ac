/*
 * Implements the client and listener sockets that tests use as the other ends of connections.
 * Sockets are blocking, so reads and accepts first poll for readiness and only then call the
 * system, which is what bounds their waits. Operations made of several waits fix one deadline at
 * the start and spend what is left of it. Both classes own their descriptor and mark it closed
 * with -1.
 */
#include "peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace zgw::test {
namespace {

sockaddr_storage socketAddress(const std::string& host, unsigned short port, socklen_t& length) {
  sockaddr_storage storage{};
  // A colon marks an IPv6 literal. Host names are not resolved: anything that is not an address
  // literal throws, with the text itself as the message.
  if (host.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) throw std::runtime_error(host);
    length = sizeof(sockaddr_in6);
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &in4->sin_addr) != 1) throw std::runtime_error(host);
    length = sizeof(sockaddr_in);
  }
  return storage;
}

bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // End of stream and errors also count as readable, since a read would then return at once.
  // Negative time-outs become 0 because poll takes them as waiting without limit.
  return ::poll(&p, 1, static_cast<int>(std::max<long long>(timeout.count(), 0))) == 1;
}

std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
  // Rounds towards zero, so with less than a millisecond left the callers see 0 and stop.
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now());
}

sockaddr_storage localEnd(int fd) {
  sockaddr_storage at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return at;
}

unsigned short portOf(const sockaddr_storage& at) {
  return ntohs(at.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&at)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&at)->sin_port);
}

std::string hostPort(const std::string& host, unsigned short port) {
  // "::1" and 443 give "[::1]:443"; the brackets keep the port apart from the address.
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
         std::to_string(port);
}

}  // namespace

Peer Peer::connectTo(unsigned short port, const std::string& host, const std::string& source,
                     std::chrono::milliseconds timeout) {
  socklen_t length = 0;
  const sockaddr_storage to = socketAddress(host, port, length);
  // The peer owns the socket from here on, so the exceptions below do not leak it.
  Peer peer(::socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!source.empty()) {
    socklen_t fromLength = 0;
    const sockaddr_storage from = socketAddress(source, 0, fromLength);
    if (::bind(peer.fd_, reinterpret_cast<const sockaddr*>(&from), fromLength) != 0) {
      throw std::runtime_error("bind " + source);
    }
  }
  // Non-blocking only while connecting, so that an address nobody answers costs `timeout`.
  const int flags = ::fcntl(peer.fd_, F_GETFL);
  ::fcntl(peer.fd_, F_SETFL, flags | O_NONBLOCK);
  if (::connect(peer.fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    pollfd p{peer.fd_, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    // errno is tested first, before poll can overwrite it. A socket becomes writable when its
    // connect ends either way, so SO_ERROR has to tell success from failure.
    if (errno != EINPROGRESS || ::poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        ::getsockopt(peer.fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      // Failure is reported through connected(), not by an exception.
      peer.close();
      return peer;
    }
  }
  ::fcntl(peer.fd_, F_SETFL, flags);
  return peer;
}

void Peer::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a broken pipe into an error return instead of a signal. The call may take
    // just part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string Peer::readExactly(std::size_t n, std::chrono::milliseconds timeout) {
  // One deadline for all reads, so a sender that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out;
  char chunk[65536];
  while (out.size() < n) {
    if (left(deadline).count() <= 0 || !readable(fd_, left(deadline))) break;
    // Asks for no more than is still missing; bytes beyond `n` stay in the socket for the next
    // read.
    const ssize_t got = ::recv(fd_, chunk, std::min(sizeof chunk, n - out.size()), 0);
    if (got <= 0) break;
    out.append(chunk, static_cast<std::size_t>(got));
  }
  return out;
}

std::string Peer::readSome(std::chrono::milliseconds timeout) {
  char chunk[65536];
  if (!readable(fd_, timeout)) return {};
  const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
  return got > 0 ? std::string(chunk, static_cast<std::size_t>(got)) : std::string();
}

bool Peer::waitForClose(std::chrono::milliseconds timeout, std::size_t* drained) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    if (left(deadline).count() <= 0 || !readable(fd_, left(deadline))) return false;
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    // 0 is an orderly end and a negative result an error such as a reset; both count as closed.
    if (got <= 0) return true;
    // Adds to the caller's value without zeroing it first, so it must be initialised.
    if (drained) *drained += static_cast<std::size_t>(got);
  }
}

bool Peer::silentFor(std::chrono::milliseconds quiet) {
  return !readable(fd_, quiet);
}

void Peer::shutdownSend() {
  ::shutdown(fd_, SHUT_WR);
}

unsigned short Peer::localPort() const {
  return portOf(localEnd(fd_));
}

std::string Peer::localAddress() const {
  const sockaddr_storage at = localEnd(fd_);
  char text[INET6_ADDRSTRLEN] = {};
  const void* address =
      at.ss_family == AF_INET6
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&at)->sin6_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&at)->sin_addr);
  ::inet_ntop(at.ss_family, address, text, sizeof text);
  return hostPort(text, portOf(at));
}

void Peer::reset() {
  // Lingering switched on with a time of zero makes the close discard unsent data and send a reset
  // instead of an orderly end.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  close();
}

void Peer::close() {
  // The member becomes -1 as the descriptor is closed, so a second close, or the destructor,
  // cannot hit a number that has since been reused.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

PeerListener::PeerListener(const std::string& host, bool listening, unsigned short port)
    : host_(host) {
  socklen_t length = 0;
  const sockaddr_storage at = socketAddress(host, port, length);
  fd_ = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a given port be bound again while earlier connections on it are still in TIME_WAIT.
  const int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), length) != 0 ||
      (listening && ::listen(fd_, 128) != 0)) {
    // The destructor does not run when the constructor throws.
    close();
    throw std::runtime_error("listen " + host);
  }
  // Read back from the socket, because port 0 lets the system choose.
  port_ = portOf(localEnd(fd_));
}

std::string PeerListener::address() const {
  return hostPort(host_, port_);
}

std::optional<Peer> PeerListener::accept(std::chrono::milliseconds timeout) {
  if (!readable(fd_, timeout)) return std::nullopt;
  // If accept itself fails, the result holds a peer that is not connected(), rather than nullopt.
  return Peer(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

std::optional<std::pair<Peer, std::string>> PeerListener::acceptWithPreamble(
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Peer> conn = accept(timeout);
  if (!conn) return std::nullopt;
  std::optional<std::pair<Peer, std::string>> out;
  out.emplace(std::move(*conn), std::string());
  // The read gets the time that accepting left over. After 4 s of a 5 s limit, about 1 s remains
  // for the 16 bytes.
  out->second = out->first.readExactly(16, std::max(left(deadline), std::chrono::milliseconds(0)));
  // Returning here destroys `out` and thereby closes the accepted connection.
  if (out->second.size() != 16) return std::nullopt;
  return out;
}

void PeerListener::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

unsigned short freePort(const std::string& host) {
  // Bound without listening, the probe gives the port up on return, so another program may take it
  // before the caller does.
  PeerListener probe(host, false);
  return probe.port();
}

bool refuses(unsigned short port, const std::string& host) {
  // An attempt that times out counts as well. One that succeeds is closed again at once, which a
  // listener sees as a brief connection.
  return !Peer::connectTo(port, host).connected();
}

}  // namespace zgw::test
