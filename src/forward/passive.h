#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "forward/registry.h"

namespace zgw {

/// The listen and backend address every data channel's relay counts under: data channels come
/// and go with a port each, and one series for all of them keeps the metrics bounded.
inline constexpr const char* kDataSeries = "ftp-data";

/// The one-shot FTP data-channel forwarder: accepts one connection from `expectedPeer` on
/// `listenAddress` within `acceptTimeout`, then relays it to `targetAddress` without
/// a preamble. Spawn it with `r` as completion handler.
asio::awaitable<void> proxyPassiveMode(Registry& registry, std::string listenAddress,
                                       std::string targetAddress, std::string expectedPeer,
                                       bool passive, std::chrono::seconds acceptTimeout);

/// In a reload's new process: the data-channel listener `state` handed over waits out the rest
/// of its wait on a strand of its own on `executor`'s context, as `proxyPassiveMode` would.
void serveHandedOver(Registry& registry, DataChannelState state,
                     const asio::any_io_executor& executor);

}  // namespace zgw
