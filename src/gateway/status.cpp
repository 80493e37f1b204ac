/*
 * Gathers the gateway's live figures into one snapshot of plain data. The relay series are read
 * once and shared by the listen addresses, the data channels and the throughput, so those parts
 * rest on the same figures. Listen addresses are merged in a fixed order, because a backend's
 * place and its removed mark depend on which source names it first. The other counters are loaded
 * one after another, so an event in between can show in one and not in another.
 */
#include "gateway/status.h"

#include <algorithm>
#include <map>

#include "control/control_state.h"
#include "forward/passive.h"
#include "forward/registry.h"
#include "gateway/globals.h"
#include "log/logger.h"
#include "version.h"

namespace zgw {
namespace {

// Matches the exact address or appends a fresh entry, so the first source to name a backend fixes
// its place. The reference holds only until the next append to the same listen address.
BackendStatus& backendOf(ListenStatus& listen, const std::string& address) {
  const auto it = std::find_if(listen.backends.begin(), listen.backends.end(),
                               [&](const BackendStatus& b) { return b.address == address; });
  if (it != listen.backends.end()) return *it;
  return listen.backends.emplace_back(BackendStatus{.address = address});
}

// Settings are picked one by one, so a new one stays out of the status until it is added here.
std::vector<std::pair<std::string, std::string>> settingsInForce(const Globals& values) {
  return {
      {"ListenerAddress", values.control.address},
      {"FailoverTimer", std::to_string(values.failoverSeconds)},
      {"ListenerTimeout", std::to_string(values.control.dataChannelTimeout.count())},
      {"CompressOldLog", std::to_string(values.compressOldLogsFlag)},
      {"DrainSeconds", std::to_string(values.drainSeconds)},
      {"MetricsAddress", values.metricsAddress},
  };
}

std::vector<ControlConnStatus> controlStatus(const ControlCounts& control) {
  std::vector<ControlConnStatus> out;
  for (const auto& conn : control.open.open()) {
    out.push_back(
        {conn->remoteAddress, conn->loggedInAt.load(), conn->lastCommandAt.load(), conn->copy()});
  }
  return out;
}

std::vector<DataListenerStatus> dataListenerStatus(const Registry& registry) {
  // One clock reading serves the whole list, so the remaining times can be compared with each
  // other.
  const auto now = std::chrono::steady_clock::now();
  std::vector<DataListenerStatus> out;
  for (const DataListenerWait& wait : registry.dataListenersWaiting()) {
    const double remaining = std::chrono::duration<double>(wait.deadline - now).count();
    // A deadline already past is shown as 0: 2.5 seconds ahead gives 2.5, 1 second behind gives 0.
    out.push_back(
        {wait.listenAddress, wait.targetAddress, wait.expectedPeer, std::max(0.0, remaining)});
  }
  return out;
}

}  // namespace

std::vector<ListenStatus> listenStatus(const Registry& registry,
                                       const std::vector<RelaySeries>& series) {
  std::map<std::string, ListenStatus> listens;
  // Creates the entry on first mention. References into a std::map stay valid while others are
  // added, and its key order gives the sorted result.
  const auto listenOf = [&listens](const std::string& address) -> ListenStatus& {
    ListenStatus& listen = listens[address];
    listen.address = address;
    return listen;
  };
  for (const auto& [address, record] : registry.listeners()) {
    ListenStatus& listen = listenOf(address);
    listen.protocol = record->protocol;
    listen.open = true;
    for (const RingShare& member : record->Consistent->Shares()) {
      backendOf(listen, member.member).share = member.share;
    }
  }
  for (const StandbyRule& standby : registry.standbys()) {
    ListenStatus& listen = listenOf(standby.listenAddress);
    // A standby's protocol fills in only where no open listener has given one.
    if (listen.protocol.empty()) listen.protocol = standby.protocol;
    listen.failoverWaiting = true;
    backendOf(listen, standby.backendAddress).waiting = true;
  }
  for (const Registry::ListenFigures& figures : registry.listenFigures()) {
    for (const std::string& backend : figures.withdrawn) {
      backendOf(listenOf(figures.listen), backend).withdrawn = true;
    }
  }
  for (const RelaySeries& s : series) {
    if (s.listen == kDataSeries) continue;
    ListenStatus& listen = listenOf(s.listen);
    // A list that grows in the lookup shows that no earlier source named this backend: with 2
    // known, a third is marked removed, while a ring member is not.
    const std::size_t known = listen.backends.size();
    BackendStatus& backend = backendOf(listen, s.backend);
    backend.removed = listen.backends.size() > known;
    backend.relaysOpen = s.open;
    backend.relaysTotal = s.total;
    backend.bytesToBackend = s.bytesUp;
    backend.bytesToClient = s.bytesDown;
    backend.connectFailures = s.connectFailures;
  }
  std::vector<ListenStatus> out;
  out.reserve(listens.size());
  for (auto& [address, listen] : listens) out.push_back(std::move(listen));
  return out;
}

StatusSnapshot readStatus(const StatusSources& from) {
  const std::vector<RelaySeries> series = relaySeries();
  StatusSnapshot s;
  s.version = std::string(kVersion);
  s.now = unixSeconds();
  s.startTime = from.values.control.startTime;
  s.relayPath = from.values.relayPath;
  s.settings = settingsInForce(from.values);
  s.controlConnectionsOpen = from.control.connections.load();
  s.loginsSucceeded = from.control.loginsSucceeded.load();
  s.loginsFailed = from.control.loginsFailed.load();
  s.sessions = from.registry.counts.sessions.load();
  s.logLinesDropped = from.logger.droppedLines();
  s.controlConnections = controlStatus(from.control);
  s.listens = listenStatus(from.registry, series);
  for (const RelaySeries& data : series) {
    if (data.listen == kDataSeries) s.dataChannels = data;
  }
  // Set after the loop, so the names are there even when the series hold no data channel entry.
  s.dataChannels.listen = s.dataChannels.backend = kDataSeries;
  s.dataListeners = dataListenerStatus(from.registry);
  s.recentErrors = from.logger.recentErrors();
  s.throughput = from.history.rates(series, ThroughputHistory::Clock::now());
  return s;
}

}  // namespace zgw
