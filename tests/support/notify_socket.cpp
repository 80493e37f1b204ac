/*
 * Receives readiness messages on a Unix datagram socket bound inside a temporary directory. The
 * constructor binds it, so messages sent before the first next() wait in the socket; drain()
 * repeats next() until a quiet period passes.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace zgw::test {

NotifySocket::NotifySocket() : path_(dir_.path() + "/notify") {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Leaves room for the terminating zero, which the zeroed address already holds.
  if (path_.size() >= sizeof addr.sun_path) throw std::runtime_error("notify path too long");
  std::memcpy(addr.sun_path, path_.c_str(), path_.size());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("cannot create the notify socket");
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Closed by hand above, as a throwing constructor runs no destructor.
    throw std::runtime_error("cannot bind the notify socket");
  }
}

NotifySocket::~NotifySocket() {
  ::close(fd_);
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
  char text[256];
  const ssize_t n = ::recv(fd_, text, sizeof text, 0);
  if (n < 0) return std::nullopt;
  // One datagram per call, cut at 256 bytes.
  return std::string(text, static_cast<std::size_t>(n));
}

std::vector<std::string> NotifySocket::drain(std::chrono::milliseconds quiet) {
  std::vector<std::string> seen;
  while (auto text = next(quiet)) seen.push_back(*text);
  return seen;
}

}  // namespace zgw::test
