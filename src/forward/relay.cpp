#include "forward/relay.h"

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <utility>

#include "log/line_throttle.h"
#include "log/logger.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/listen.h"

namespace zgw {
namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kEarlyBytes = 1024;  // a request line and headers, typically

// Clients closed because the gateway itself ran short: a line a second at most, gateway-wide.
LineThrottle shortageLines(std::chrono::seconds(1));

// The preamble, and after it whatever the client has sent already: a client that speaks first
// (HTTP, TLS) then costs the backend one segment and one wake-up instead of two. A read error is
// left for the relay, whose first read meets the end of the stream.
std::string preambleWithEarlyBytes(std::string preamble, tcp::socket& client) {
  const std::size_t size = preamble.size();
  preamble.resize(size + kEarlyBytes);
  std::error_code ec;
  const std::size_t got = client.read_some(asio::buffer(preamble.data() + size, kEarlyBytes), ec);
  preamble.resize(size + (ec ? 0 : got));
  return preamble;
}

// Tries the write at once (a fresh connection has room for it) and waits only for the rest. A
// failure shows again on the relay's first operation, which then ends it. True when all went.
asio::awaitable<bool> sendPreamble(tcp::socket& to, const std::string& bytes) {
  std::error_code ec;
  const std::size_t sent = to.write_some(asio::buffer(bytes), ec);
  if (ec && ec != asio::error::would_block) co_return false;
  if (sent == bytes.size()) co_return true;
  const auto [rest, n] = co_await asio::async_write(
      to, asio::buffer(bytes.data() + sent, bytes.size() - sent), nothrow);
  co_return !rest;
}

// The error of the last attempt, or at once the gateway's own shortage of descriptors or memory,
// which says nothing about the backend.
asio::awaitable<std::error_code> dialBackend(tcp::socket& backend, const std::string& address,
                                             const ConnectSchedule& schedule) {
  asio::steady_timer pause(backend.get_executor());
  std::error_code ec;
  for (std::size_t attempt = 0; attempt < schedule.waitBefore.size(); ++attempt) {
    if (schedule.waitBefore[attempt].count() > 0) {
      pause.expires_after(schedule.waitBefore[attempt]);
      co_await pause.async_wait(nothrow);
    }
    ec = co_await connectWithin(backend, address, schedule.connectTimeout);
    if (!ec || isResourceShortage(ec)) co_return ec;
    connectAttemptFailed(attempt, address, ec);
  }
  co_return ec;
}

}  // namespace

std::string Pad(std::string_view bytes, std::size_t size) {
  if (bytes.size() + 1 > size) return {};
  std::string out(bytes);
  out.resize(size, '\0');
  return out;
}

void connectAttemptFailed(std::size_t attempt, const std::string& address,
                          const std::error_code& ec) {
  if (attempt == 1) {
    gatewayLogger().Write("[ERROR] Connect to ZorvelFTP " + address + " failed: " + ec.message());
  }
}

void backendUnreachable(Registry& registry, RelayTally& tally) {
  tally.connectFailed();
  tally.close(ClosedBy::backend);
  if (registry.withdraw(tally.listenAddress(), tally.backendAddress())) {
    ++registry.counts.backendsWithdrawn;
  }
}

void gatewayShort(RelayTally& tally, const tcp::endpoint& peer, const std::error_code& ec) {
  tally.close(ClosedBy::gateway);
  if (auto line =
          shortageLines.admit("[ERROR] Client " + addressText(peer) +
                              " closed, the gateway is short of resources: " + ec.message());
      !line.empty()) {
    gatewayLogger().Write(std::move(line));
  }
}

void tuneRelaySocket(tcp::socket& socket) {
  // A socket the peer has already reset refuses options; the relay then ends on its own errors.
  // Keep-alive is left off as every new socket has it: setting it again costs a system call.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (!socket.non_blocking()) socket.non_blocking(true, ignored);
}

asio::awaitable<void> handle(Registry& registry, tcp::socket client, tcp::endpoint peer,
                             std::string backendAddress, std::string listenAddress,
                             const ConnectSchedule& schedule,
                             std::unique_ptr<const SessionInfo> session) {
  auto tally = std::make_unique<RelayTally>(listenAddress, backendAddress, std::move(session));
  tuneRelaySocket(client);
  tcp::socket backend(client.get_executor());
  // On every failure the client is closed with its socket, without a byte sent to it.
  if (const std::error_code ec = co_await dialBackend(backend, backendAddress, schedule)) {
    if (isResourceShortage(ec)) {
      gatewayShort(*tally, peer, ec);
    } else {
      backendUnreachable(registry, *tally);
    }
    co_return;
  }
  tuneRelaySocket(backend);

  // The preamble is on the wire before any client byte: the copies start only after it.
  std::string preamble = Pad(clientIpText(peer.address()), kPreambleSize);
  if (!preamble.empty()) {
    const std::string bytes = preambleWithEarlyBytes(std::move(preamble), client);
    if (co_await sendPreamble(backend, bytes)) tally->addUp(bytes.size() - kPreambleSize);
  }
  startRelay(std::move(client), std::move(backend), std::move(tally));
}

}  // namespace zgw
