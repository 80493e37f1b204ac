/*
 * Runs one transfer in both directions over a single socket, with a sender and a receiver thread.
 * The constructor sends the request before either thread starts, so its bytes come ahead of the
 * stream. The receiver counts its progress in received_, which other threads may poll, and leaves
 * its judgement in intact_, a plain bool that whole() reads only after the join.
 */
#include "stream_exchange.h"

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "load_peer.h"

namespace zgw::load {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

StreamExchange::StreamExchange(unsigned short port, std::uint64_t id, std::uint64_t length,
                               ExchangePace pace)
    : fd_(loopbackSocket(port)), id_(id), length_(length), pace_(pace) {
  const std::vector<std::uint8_t> request = streamRequest(id, length, pace.backend);
  sendAll(request.data(), request.size());
  sender_ = std::thread([this] { send(); });
  receiver_ = std::thread([this] { receive(); });
}

// Shutting the socket down first wakes a thread blocked in send or recv, so the joins return; fd_
// is closed once neither thread uses it.
StreamExchange::~StreamExchange() {
  ::shutdown(fd_, SHUT_RDWR);
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
  ::close(fd_);
}

// Callable once: joining a thread a second time throws.
bool StreamExchange::whole() {
  sender_.join();
  receiver_.join();
  ::shutdown(fd_, SHUT_RDWR);
  return intact_;
}

bool StreamExchange::sendAll(const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void StreamExchange::send() {
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::uint64_t sent = 0; sent < length_; sent += chunk.size()) {
    chunk.resize(std::min<std::uint64_t>(kChunk, length_ - sent));
    // Even stream numbers go out and odd ones come back: id 5 sends stream 10 and expects 11.
    fillStream(2 * id_, sent, chunk);
    if (!sendAll(chunk.data(), chunk.size())) return;
    std::this_thread::sleep_for(pace_.sendPause);
  }
}

void StreamExchange::receive() {
  std::vector<std::uint8_t> chunk(kChunk);
  bool matches = true;
  std::uint64_t nextPause = pace_.readPauseEvery;
  while (received_ < length_) {
    if (nextPause > 0 && received_ >= nextPause) {
      std::this_thread::sleep_for(pace_.readPause);
      while (pace_.readHeld != nullptr && *pace_.readHeld) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      nextPause += pace_.readPauseEvery;
    }
    // Capped so that the verdict byte behind the stream stays unread here: with a length of 100000
    // and 65536 received, want is 34464.
    const std::size_t want = std::min<std::uint64_t>(chunk.size(), length_ - received_);
    const ssize_t n = ::recv(fd_, chunk.data(), want, 0);
    if (n <= 0) return;
    matches = matches &&
              matchesStream(2 * id_ + 1, received_, {chunk.data(), static_cast<std::size_t>(n)});
    received_ += static_cast<std::uint64_t>(n);
  }
  char verdict = 0;
  intact_ = matches && ::recv(fd_, &verdict, 1, MSG_WAITALL) == 1 && verdict == 'K';
}

}  // namespace zgw::load
