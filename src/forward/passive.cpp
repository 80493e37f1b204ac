/*
 * Forwards a single FTP data connection: one client is accepted within a time limit, its address
 * is compared with the expected one, the target is dialled and both sockets go to the relay. There
 * are two ways in: proxyPassiveMode opens its listener through forwardOnce, while serveHandedOver
 * adopts a descriptor that is already listening. Both register the listener with track and then
 * meet in acceptAndForward. Each run has a strand of its own for the acceptor, its timer and both
 * sockets. The Registry is held by reference throughout, so it must outlive these tasks.
 */
#include "forward/passive.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>

#include "forward/relay/dial.h"
#include "forward/relay/seam.h"
#include "forward/rule_listen.h"
#include "log/logger.h"
#include "net/connect.h"
#include "net/endpoint.h"
#include "net/errors.h"
#include "net/io_pool.h"
#include "net/listen.h"

namespace zgw {
namespace {

using asio::ip::tcp;
constexpr auto kTargetConnectTimeout = std::chrono::seconds(20);
constexpr int kTargetAttempts = 2;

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
  // Whichever finishes first cancels the other. Both use the acceptor's executor, so on a strand
  // they never run at the same time.
  auto outcome = co_await (acceptor.async_accept(nothrow) || timer.async_wait(nothrow));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // The tuple needs a socket even on a timeout, so an unopened one goes with the error.
  co_return std::tuple{std::make_error_code(std::errc::timed_out),
                       tcp::socket(acceptor.get_executor())};
}

// Tries again at once after a failure and returns the last attempt's error, or none on success.
// With two attempts of up to 20 seconds each, a silent target can hold the accepted client for
// about 40 seconds.
asio::awaitable<std::error_code> dialTarget(tcp::socket& target, const std::string& address) {
  std::error_code ec;
  for (int attempt = 0; attempt < kTargetAttempts; ++attempt) {
    ec = co_await connectWithin(target, address, kTargetConnectTimeout);
    if (!ec) break;
  }
  co_return ec;
}

DataRule dataRule(std::string listenAddress, std::string targetAddress, std::string expectedPeer,
                  bool passive, std::chrono::seconds acceptTimeout) {
  // The name is more than log text: track compares it with "Passive" to recover the mode, so the
  // two spellings must stay the same.
  return {std::move(listenAddress),     std::move(targetAddress),  std::move(expectedPeer),
          passive ? "Passive" : "Port", passive ? "PASV" : "PORT", acceptTimeout};
}

// Has the open `acceptor` closed by the stop, and described for a reload.
void track(Registry& registry, const std::shared_ptr<tcp::acceptor>& acceptor, const DataRule& rule,
           std::chrono::steady_clock::duration wait) {
  // The state goes in with no time left and no descriptor (0 and -1); the end of the wait is
  // passed beside it as a fixed point in time.
  registry.closeAtStop(acceptor,
                       DataChannelState{rule.listenAddress, rule.targetAddress, rule.expectedPeer,
                                        rule.name == "Passive", std::chrono::milliseconds(0), -1},
                       std::chrono::steady_clock::now() + wait);
}

// The listener's one accept within `wait`, and the relay of what it accepted. Runs on the
// acceptor's strand: the relay's two directions share the accepted connection.
asio::awaitable<void> acceptAndForward(Registry& registry, DataRule rule,
                                       std::shared_ptr<tcp::acceptor> acceptor,
                                       std::chrono::steady_clock::duration wait) {
  // Optional, so that it can be let go in the middle of the function, before the dial, and not
  // only when the coroutine ends.
  std::optional<Registry::AcceptLoop> accepting(std::in_place, registry);
  auto waiting =
      registry.dataListenerWaiting({rule.listenAddress, rule.targetAddress, rule.expectedPeer,
                                    std::chrono::steady_clock::now() + wait});
  auto [acceptEc, peer] = co_await acceptWithin(*acceptor, wait);
  waiting.reset();
  accepting.reset();  // what it took is counted as a relay from here on
  // One connection only: the port is free again as soon as the accept returns.
  std::error_code ignored;
  // Closed before the result is looked at, so a timeout and a failed accept release the port too.
  acceptor->close(ignored);
  if (acceptEc) {
    // A stop closes the acceptor under the pending accept; the error that follows is expected and
    // is neither logged nor counted.
    if (!registry.accepting()) co_return;  // closed by the stop
    if (acceptEc == std::errc::timed_out) ++registry.counts.dataListenersTimedOut;
    gatewayLogger().Write("[ERROR] " + rule.name +
                          " mode listener accept error: " + acceptEc.message());
    co_return;
  }
  std::error_code ec;
  const tcp::endpoint remote = peer.remote_endpoint(ec);
  // This compares text, so expectedPeer has to be spelled as clientIpText writes an address. A
  // peer whose endpoint can no longer be read is treated as a wrong one.
  if (ec || clientIpText(remote.address()) != rule.expectedPeer) {
    ++registry.counts.dataWrongPeers;
    // The one accept is spent; accepting again on the closed listener is what fails here.
    gatewayLogger().Write("[ERROR] " + rule.name + " mode listener accept error: " +
                          std::error_code(asio::error::bad_descriptor).message());
    co_return;
  }
  // A failure here is not fatal: it only leaves the local address blank in the log line below. The
  // dial error has its own variable so that this one survives until then.
  const tcp::endpoint local = peer.local_endpoint(ec);

  // Made before the dial so that a failed connect is counted in the same series as the relays.
  auto tally = std::make_unique<RelayTally>(kDataSeries, kDataSeries);
  // On the accepted socket's executor, so that both ends of the relay share one strand.
  tcp::socket target(peer.get_executor());
  if (const std::error_code dialEc = co_await dialTarget(target, rule.targetAddress)) {
    tally->connectFailed();
    gatewayLogger().Write("[ERROR] Connect to local " + rule.name + " listener " +
                          rule.targetAddress + " failed: " + dialEc.message());
    // The count goes up only if the registry reports that it withdrew the backend.
    if (registry.withdraw(rule.listenAddress, rule.targetAddress))
      ++registry.counts.backendsWithdrawn;
    co_return;
  }
  gatewayLogger().Write("[" + rule.tag + "] " + addressText(remote) + " <=> " + rule.targetAddress +
                        " (local listener " + (ec ? std::string() : addressText(local)) + ")");
  tuneRelaySocket(peer);
  tuneRelaySocket(target);
  // Not awaited: the sockets and the tally are moved in and this coroutine ends. For a rule
  // started by addRule, that also frees its place among the connection's running rules.
  startRelay(std::move(peer), std::move(target), std::move(tally));
}

asio::awaitable<void> forwardOnce(Registry& registry, DataRule rule) {
  if (!registry.accepting()) co_return;  // the gateway is stopping
  const auto acceptor = std::make_shared<tcp::acceptor>(co_await asio::this_coro::executor);
  auto [listenError, at] = co_await listenCandidates(rule.listenAddress);
  // Listening is tried only if the lookup succeeded; an error from either step ends in the branch
  // below.
  if (!listenError) listenError = listenOnFirst(*acceptor, at);
  if (listenError) {
    gatewayLogger().Write("[ERROR] Failed to start " + rule.name +
                          " mode listener: " + listenError.message());
    co_return;
  }
  ++registry.counts.dataListenersOpened;
  // Nothing is awaited between listening and this call, so the coroutine never suspends with an
  // open listener that the registry does not know.
  track(registry, acceptor, rule, rule.acceptTimeout);
  gatewayLogger().Write("[" + rule.tag + "] " + rule.name +
                        " mode listener started on the address " + rule.listenAddress);
  const auto wait = rule.acceptTimeout;
  co_await acceptAndForward(registry, std::move(rule), acceptor, wait);
}

}  // namespace

asio::awaitable<void> proxyPassiveMode(Registry& registry, std::string listenAddress,
                                       std::string targetAddress, std::string expectedPeer,
                                       bool passive, std::chrono::seconds acceptTimeout) {
  DataRule rule = dataRule(std::move(listenAddress), std::move(targetAddress),
                           std::move(expectedPeer), passive, acceptTimeout);
  const auto strand = freshStrand(co_await asio::this_coro::executor);
  // Awaiting the spawned task keeps the caller's frame alive until the accept and dial are over,
  // and brings any exception back to it.
  co_await asio::co_spawn(strand, forwardOnce(registry, std::move(rule)), asio::use_awaitable);
}

void serveHandedOver(Registry& registry, DataChannelState state,
                     const asio::any_io_executor& executor) {
  const auto strand = freshStrand(executor);
  const auto acceptor = std::make_shared<tcp::acceptor>(strand);
  // The accept timeout is zero because nothing reads it on this path; the wait is passed on
  // separately.
  DataRule rule = dataRule(std::move(state.listenAddress), std::move(state.targetAddress),
                           std::move(state.expectedPeer), state.passive, std::chrono::seconds(0));
  if (const std::error_code ec = adoptListener(*acceptor, state.fd)) {
    gatewayLogger().Write("[ERROR] Failed to take over the " + rule.name + " mode listener " +
                          rule.listenAddress + ": " + ec.message());
    return;
  }
  // A wait that ran out during the handover may be negative: -250 ms becomes 0, and the timer is
  // then due at once.
  const auto wait = std::max(state.left, std::chrono::milliseconds(0));
  track(registry, acceptor, rule, wait);
  asio::co_spawn(strand, acceptAndForward(registry, std::move(rule), acceptor, wait), r);
}

}  // namespace zgw
