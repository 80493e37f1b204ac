#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "forward/traffic.h"
#include "gateway/throughput.h"

namespace zgw {

class Logger;
class Registry;
struct ControlCounts;
struct Globals;

/// One backend of a listen address.
struct BackendStatus {
  std::string address;
  /// The share of client addresses the ring gives it, 0 to 1; 0 when not in the ring.
  double share = 0;
  /// Taken out of the ring after failed connects while its rule stays registered, as the
  /// metrics count it.
  bool withdrawn = false;
  /// Relayed to from here, and neither in the ring nor withdrawn nor standing by: its rule was
  /// deleted or its control connection ended.
  bool removed = false;
  /// A failover rule standing by for this address.
  bool waiting = false;
  std::uint64_t relaysOpen = 0;
  std::uint64_t relaysTotal = 0;
  std::uint64_t bytesToBackend = 0;
  std::uint64_t bytesToClient = 0;
  std::uint64_t connectFailures = 0;
};

/// One listen address: open, waiting for failover, or known from relays only.
struct ListenStatus {
  std::string address;
  std::string protocol;  ///< empty when neither a listener nor a standby names it
  bool open = false;
  bool failoverWaiting = false;
  /// The ring's members in ring order, then the standbys, the withdrawn and the removed.
  std::vector<BackendStatus> backends;
};

struct ControlConnStatus {
  std::string address;
  std::int64_t loggedInAt = 0;  ///< seconds since 1970; 0 before the login
  std::int64_t lastCommandAt = 0;
  std::vector<std::string> rules;  ///< "listen,backend"
};

struct DataListenerStatus {
  std::string listenAddress;
  std::string targetAddress;
  std::string expectedPeer;
  double remainingSeconds = 0;
};

/// What the status page shows, read from the gateway's live state at one moment.
struct StatusSnapshot {
  std::string version;
  std::int64_t now = 0;  ///< seconds since 1970
  std::int64_t startTime = 0;
  std::string relayPath;
  /// Settings in force by their element names; never the password.
  std::vector<std::pair<std::string, std::string>> settings;
  std::int64_t controlConnectionsOpen = 0;
  std::uint64_t loginsSucceeded = 0;
  std::uint64_t loginsFailed = 0;
  std::int64_t sessions = 0;
  std::uint64_t logLinesDropped = 0;

  std::vector<ControlConnStatus> controlConnections;
  std::vector<ListenStatus> listens;  ///< sorted by address
  RelaySeries dataChannels;           ///< every FTP data channel's relay together
  std::vector<DataListenerStatus> dataListeners;
  std::vector<std::string> recentErrors;
  std::vector<BackendThroughput> throughput;
};

/// Where the status is read from; all outlive the page.
struct StatusSources {
  const Globals& values;
  const Registry& registry;
  const ControlCounts& control;
  const Logger& logger;
  const ThroughputHistory& history;
};

/// Reads the status now. Takes each table's lock for a copy, and the threads' books as a scrape
/// of the metrics does.
StatusSnapshot readStatus(const StatusSources& from);

/// The listen addresses from the open listeners (ring order and shares from each ring), the
/// standbys and the relay figures; `series` of the data channels stay out.
std::vector<ListenStatus> listenStatus(const Registry& registry,
                                       const std::vector<RelaySeries>& series);

}  // namespace zgw
