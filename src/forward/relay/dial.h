#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "forward/registry.h"
#include "forward/traffic.h"

namespace zgw {

/// When the relay dials its backend: the connect time-out of every attempt and the wait before
/// each attempt. The error of the second attempt is logged; after the last the backend is
/// withdrawn.
struct ConnectSchedule {
  std::chrono::milliseconds connectTimeout;
  std::array<std::chrono::milliseconds, 9> waitBefore;
};

inline constexpr ConnectSchedule kBackendSchedule{
    std::chrono::seconds(20),
    {std::chrono::seconds(0), std::chrono::seconds(0), std::chrono::seconds(10),
     std::chrono::seconds(12), std::chrono::seconds(14), std::chrono::seconds(16),
     std::chrono::seconds(18), std::chrono::seconds(20), std::chrono::seconds(22)}};

/// Each bulk burst moves through a pipe while the gateway's pipes together stay within the
/// budget; past it, bursts are copied through a pooled buffer. Pipes are large while less than
/// half the budget is spent (the fewer and larger the splices, the fewer window updates and
/// packets a burst costs), then small, so that many bursts at once still splice. A pipe's pages
/// are kernel memory that no resident size shows, and a receiver that stops reading holds them.
inline constexpr std::size_t kLargePipeSize = 1024 * 1024;  // an unprivileged process's most
inline constexpr std::size_t kPipeSize = 256 * 1024;
inline constexpr std::size_t kPipeBudget = 32 * 1024 * 1024;
inline constexpr std::size_t kMostPipes =
    kPipeBudget / 2 / kLargePipeSize + kPipeBudget / 2 / kPipeSize;

/// The client-address preamble a backend receives before any client byte.
inline constexpr std::size_t kPreambleSize = 16;

/// `bytes` followed by zero bytes up to `size`; empty when `bytes` leaves no room for at least
/// one zero byte.
std::string Pad(std::string_view bytes, std::size_t size);

/// Options every relayed connection carries: no-delay on, keep-alive off, non-blocking.
void tuneRelaySocket(asio::ip::tcp::socket& socket);

/// After dial attempt `attempt` (from 0) to `address` failed with `ec`: logs the error of the
/// second attempt.
void connectAttemptFailed(std::size_t attempt, const std::string& address,
                          const std::error_code& ec);

/// The backend of `tally` could not be reached on any attempt: counts the failure, closes the
/// tally as ended by the backend and withdraws the backend from its listener.
void backendUnreachable(Registry& registry, RelayTally& tally);

/// The gateway itself ran short of descriptors or memory (`ec`) while serving the client from
/// `peer`: closes the tally as cut by the gateway and logs it, at most once a second. Neither
/// blames nor withdraws the backend.
void gatewayShort(RelayTally& tally, const asio::ip::tcp::endpoint& peer,
                  const std::error_code& ec);

/// The relay task of one accepted client from `peer`: opens its tally (with `session` when the
/// listener wrote a session line, for the close record), dials `backendAddress` on `schedule`,
/// withdraws it from `listenAddress` after the last failed attempt, sends the client-address
/// preamble and hands both sockets to `startRelay`. Takes ownership of `client` and closes it on
/// every path. Spawn it on the client's executor with `r`.
asio::awaitable<void> handle(Registry& registry, asio::ip::tcp::socket client,
                             asio::ip::tcp::endpoint peer, std::string backendAddress,
                             std::string listenAddress, ConnectSchedule schedule = kBackendSchedule,
                             std::unique_ptr<const SessionInfo> session = nullptr);

}  // namespace zgw
