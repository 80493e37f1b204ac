#include "forward/relay.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <vector>

#include "gateway/globals.h"
#include "log/logger.h"
#include "net/connect.h"
#include "net/endpoint.h"

namespace zgw {
namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kPooledPerThread = 4;
constexpr std::size_t kPreambleSize = 16;

// Copy buffers are lent per burst, so an idle relay holds none. Each io thread keeps a few
// spare ones; a buffer may come back on another thread than the one that lent it.
class PooledBuffer {
 public:
  PooledBuffer() {
    auto& spare = spares();
    if (spare.empty()) {
      data_ = std::make_unique_for_overwrite<char[]>(kChunk);
    } else {
      data_ = std::move(spare.back());
      spare.pop_back();
    }
  }
  ~PooledBuffer() {
    auto& spare = spares();
    if (spare.size() < kPooledPerThread) spare.push_back(std::move(data_));
  }
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;

  char* data() const { return data_.get(); }

 private:
  static std::vector<std::unique_ptr<char[]>>& spares() {
    thread_local std::vector<std::unique_ptr<char[]>> list;
    return list;
  }
  std::unique_ptr<char[]> data_;
};

// Tries the write at once (it nearly always fits the send buffer) and waits only for the rest.
asio::awaitable<bool> writeAll(tcp::socket& to, const char* data, std::size_t size) {
  std::error_code ec;
  const std::size_t sent = to.write_some(asio::buffer(data, size), ec);
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == size) co_return true;
  auto [writeEc, n] =
      co_await asio::async_write(to, asio::buffer(data + sent, size - sent), nothrow);
  co_return !writeEc;
}

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to) {
  // The race cancels the loser; it should see an error value, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  for (;;) {
    auto [waitEc] = co_await from.async_wait(tcp::socket::wait_read, nothrow);
    if (waitEc) co_return;
    PooledBuffer buffer;
    std::size_t n = 0;
    do {
      std::error_code ec;
      n = from.read_some(asio::buffer(buffer.data(), kChunk), ec);
      if (ec == asio::error::would_block) break;
      if (ec) co_return;
      if (!co_await writeAll(to, buffer.data(), n)) co_return;
      // A short read emptied the receive queue; waiting again re-arms readiness.
    } while (n == kChunk);
  }
}

void closeQuietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<bool> dialBackend(tcp::socket& backend, const std::string& address,
                                  const ConnectSchedule& schedule) {
  asio::steady_timer pause(backend.get_executor());
  for (std::size_t attempt = 0; attempt < schedule.waitBefore.size(); ++attempt) {
    if (schedule.waitBefore[attempt].count() > 0) {
      pause.expires_after(schedule.waitBefore[attempt]);
      co_await pause.async_wait(nothrow);
    }
    const std::error_code ec = co_await connectWithin(backend, address, schedule.connectTimeout);
    if (!ec) co_return true;
    if (attempt == 1) {
      gatewayLogger().Write("[ERROR] Connect to ZorvelFTP " + address + " failed: " + ec.message());
    }
  }
  co_return false;
}

}  // namespace

std::string Pad(std::string_view bytes, std::size_t size) {
  if (bytes.size() + 1 > size) return {};
  std::string out(bytes);
  out.resize(size, '\0');
  return out;
}

void tuneRelaySocket(tcp::socket& socket) {
  // A socket the peer has already reset refuses options; the relay then ends on its own errors.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(false), ignored);
  socket.non_blocking(true, ignored);
}

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& backend) {
  using namespace asio::experimental::awaitable_operators;
  co_await (copy(client, backend) || copy(backend, client));
  closeQuietly(backend);
  closeQuietly(client);
}

asio::awaitable<void> handle(Registry& registry, tcp::socket client, std::string backendAddress,
                             std::string listenAddress, const ConnectSchedule& schedule) {
  tuneRelaySocket(client);
  std::error_code peerEc;
  const tcp::endpoint peer = client.remote_endpoint(peerEc);

  tcp::socket backend(client.get_executor());
  if (!co_await dialBackend(backend, backendAddress, schedule)) {
    registry.DelProxy(listenAddress, backendAddress);
    co_return;  // the client is closed with its socket, without a byte sent to it
  }
  tuneRelaySocket(backend);

  // The preamble is on the wire before any client byte: the copies start only after it.
  const std::string preamble =
      peerEc ? std::string() : Pad(clientIpText(peer.address()), kPreambleSize);
  if (!preamble.empty()) co_await writeAll(backend, preamble.data(), preamble.size());
  co_await relay(client, backend);
}

}  // namespace zgw
