#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <string>

#include "forward/registry.h"

namespace zgw {

/// Protocol names by rule index; 1..5 gateway listener, 6 FTP data channel.
inline constexpr const char* protocolNames[] = {"NONE",  "FTP",  "FTPS",   "HTTP",
                                                "HTTPS", "SFTP", "FTPDATA"};

/// Takes the entry "<listen address>,<backend address>" of a rule whose backend has joined or
/// opened its listener, for the record of the control connection that registered it.
using RecordRule = std::function<void(std::string entry)>;

/// Serves the gateway listener `state` a reload handed over, on a strand of its own on
/// `executor`'s context, with its ring as it was. In the new process each of its rules awaits its
/// backend's registration (`awaitBackends`, see `Registry::awaitReturn`); the old process serves
/// its own again this way when the new one fails. Logs nothing unless the socket cannot be
/// taken over.
void serveHandedOver(Registry& registry, ListenerState state, const asio::any_io_executor& executor,
                     bool awaitBackends);

/// Stands by again on `executor` for a failover rule that a reload handed over, as
/// `proxyServer` does but without logging it again; its backend's registration adopts it.
void standByHandedOver(Registry& registry, std::string listenAddress, std::string backendAddress,
                       const std::string& protocol, const asio::any_io_executor& executor);

/// The gateway listener task of one forwarding rule (protocol 1..5): joins `backendAddress` to
/// the listener of `listenAddress` or opens it and serves clients until it is closed.
/// Spawn it with `r` as completion handler on any executor.
asio::awaitable<void> proxyServer(Registry& registry, std::string listenAddress,
                                  std::string backendAddress, int protocol, bool failover,
                                  RecordRule recordRule);

}  // namespace zgw
