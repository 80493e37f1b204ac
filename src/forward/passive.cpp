#include "forward/passive.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "forward/relay.h"
#include "forward/rule_listen.h"
#include "log/logger.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/io_pool.h"

namespace zgw {
namespace {

using asio::ip::tcp;
constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kTargetConnectTimeout = std::chrono::seconds(20);
constexpr int kTargetAttempts = 2;
// Data channels come and go with a port each: one series for all of them keeps the metrics
// bounded.
constexpr const char* kDataSeries = "ftp-data";

struct DataRule {
  std::string listenAddress;
  std::string targetAddress;
  std::string expectedPeer;
  std::string name;
  std::string tag;
  std::chrono::seconds acceptTimeout;
};

asio::awaitable<std::tuple<std::error_code, tcp::socket>> acceptWithin(
    tcp::acceptor& acceptor, std::chrono::steady_clock::duration timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(acceptor.get_executor(), timeout);
  auto outcome = co_await (acceptor.async_accept(nothrow) || timer.async_wait(nothrow));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::tuple{std::make_error_code(std::errc::timed_out),
                       tcp::socket(acceptor.get_executor())};
}

asio::awaitable<std::error_code> dialTarget(tcp::socket& target, const std::string& address) {
  std::error_code ec;
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    ec = co_await connectWithin(target, address, kTargetConnectTimeout);
    if (!ec) break;
  }
  co_return ec;
}

// Runs on a strand of its own: the relay's two directions share the accepted connection.
asio::awaitable<void> forwardOnce(Registry& registry, DataRule rule) {
  if (!registry.accepting()) co_return;  // the gateway is stopping
  const auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  auto [listenError, at] = co_await listenCandidates(rule.listenAddress);
  if (!listenError) listenError = listenOnFirst(*acceptor, at);
  if (listenError) {
    gatewayLogger().Write("[ERROR] Failed to start " + rule.name +
                          " mode listener: " + listenError.message());
    co_return;
  }
  ++registry.counts.dataListenersOpened;
  registry.closeAtStop(acceptor);
  gatewayLogger().Write("[" + rule.tag + "] " + rule.name +
                        " mode listener started on the address " + rule.listenAddress);

  auto [acceptEc, peer] = co_await acceptWithin(*acceptor, rule.acceptTimeout);
  // One connection only: the port is free again as soon as the accept returns.
  std::error_code ignored;
  acceptor->close(ignored);
  if (acceptEc) {
    if (!registry.accepting()) co_return;  // closed by the stop
    if (acceptEc == std::errc::timed_out) ++registry.counts.dataListenersTimedOut;
    gatewayLogger().Write("[ERROR] " + rule.name +
                          " mode listener accept error: " + acceptEc.message());
    co_return;
  }
  std::error_code ec;
  const tcp::endpoint remote = peer.remote_endpoint(ec);
  if (ec || clientIpText(remote.address()) != rule.expectedPeer) {
    ++registry.counts.dataWrongPeers;
    // The one accept is spent; accepting again on the closed listener is what fails here.
    gatewayLogger().Write("[ERROR] " + rule.name + " mode listener accept error: " +
                          std::error_code(asio::error::bad_descriptor).message());
    co_return;
  }
  const tcp::endpoint local = peer.local_endpoint(ec);

  auto tally = std::make_unique<RelayTally>(kDataSeries, kDataSeries);
  tcp::socket target(peer.get_executor());
  if (const std::error_code dialEc = co_await dialTarget(target, rule.targetAddress)) {
    tally->connectFailed();
    gatewayLogger().Write("[ERROR] Connect to local " + rule.name + " listener " +
                          rule.targetAddress + " failed: " + dialEc.message());
    if (registry.withdraw(rule.listenAddress, rule.targetAddress))
      ++registry.counts.backendsWithdrawn;
    co_return;
  }
  gatewayLogger().Write("[" + rule.tag + "] " + addressText(remote) + " <=> " + rule.targetAddress +
                        " (local listener " + (ec ? std::string() : addressText(local)) + ")");
  tuneRelaySocket(peer);
  tuneRelaySocket(target);
  startRelay(std::move(peer), std::move(target), std::move(tally));
}

}  // namespace

asio::awaitable<void> proxyPassiveMode(Registry& registry, std::string listenAddress,
                                       std::string targetAddress, std::string expectedPeer,
                                       bool passive, std::chrono::seconds acceptTimeout) {
  DataRule rule{std::move(listenAddress),     std::move(targetAddress),  std::move(expectedPeer),
                passive ? "Passive" : "Port", passive ? "PASV" : "PORT", acceptTimeout};
  const auto strand = freshStrand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, forwardOnce(registry, std::move(rule)), asio::use_awaitable);
}

}  // namespace zgw
