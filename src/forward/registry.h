#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "forward/counts.h"
#include "ring/consistent.h"

namespace zgw {

/// The other listening sockets of a gateway listener's port (SO_REUSEPORT), one per io thread
/// that accepts on a ring of its own. A reload passes them on with the listener: closing one
/// would reset the clients queued on it.
struct PortGroup {
  std::mutex lock;       // guards fds
  std::vector<int> fds;  ///< open while the listener's accept loop runs
};

/// What a reload passes on of one gateway listener: its address, protocol name and ring, and its
/// sockets (owned here, duplicates of the serving ones): the listener first, then its group.
struct ListenerState {
  std::string address;
  std::string protocol;
  std::vector<std::string> backends;
  std::vector<int> fds;
};

/// What a reload passes on of one FTP data-channel listener waiting for its one connection.
struct DataChannelState {
  std::string listenAddress;
  std::string targetAddress;
  std::string expectedPeer;
  bool passive = false;
  std::chrono::milliseconds left{0};  ///< of its wait
  int fd = -1;                        ///< owned here, a duplicate of the serving one
};

/// One open gateway listener. Both fields are set before the record is published and never
/// change; the record outlives its registry entry for as long as a task holds it.
struct proxyListener {
  proxyListener(asio::ip::tcp::acceptor listener, std::shared_ptr<zgw::Consistent> ring,
                std::string protocol = "FTP");

  /// Used only on its own executor (a strand): the accept loop and the posted close.
  asio::ip::tcp::acceptor Listener;
  const std::shared_ptr<zgw::Consistent> Consistent;
  /// The socket's own local address ("%s" form), read when the record is made.
  const std::string localAddress;
  /// The name of the protocol it serves, from protocolNames.
  const std::string protocol;
  PortGroup group;
  /// Set on its executor when a reload has passed the listener on: its socket, taken out of the
  /// acceptor, closed once the accept loop has ended.
  int releasedFd = -1;

  /// Closes the socket on its executor; safe from any thread and under any lock. A pending
  /// accept then fails with operation_aborted.
  void close(std::shared_ptr<proxyListener> self);
};

/// A failover rule standing by, as the status page shows it.
struct StandbyRule {
  std::string listenAddress;
  std::string backendAddress;
  const char* protocol;  ///< from protocolNames
};

/// An FTP data-channel listener waiting for its one connection.
struct DataListenerWait {
  std::string listenAddress;
  std::string targetAddress;
  std::string expectedPeer;
  std::chrono::steady_clock::time_point deadline;
};

/// The registry of open gateway listeners and the standby table of failover rules, and what the
/// forwarding tasks that share it count.
/// Lock order: openLock before proxyLock, proxyLock before standbyLock, proxyLock before a ring's
/// lock.
class Registry {
 public:
  /// Serialises look-up, listen and registration across rules, so that two rules racing for one
  /// address never both miss each other. Taken by rule tasks around that one step, before any
  /// other lock here; never held across a co_await.
  std::mutex openLock;

  ForwardCounts counts;

  /// True when stored; false when the address already had an entry or the gateway is stopping
  /// (the caller keeps its record).
  bool AddProxy(const std::string& address, std::shared_ptr<proxyListener> record);
  /// The entry's record, or null. The reference stays usable after the entry is dropped.
  std::shared_ptr<proxyListener> GetProxy(const std::string& address) const;
  /// Withdraws `backend` from the listener of `address`; closes and drops the listener when its
  /// ring becomes empty, and wakes every standby when the table becomes empty. True when the
  /// address had an entry. The rule is gone: `backend` no longer counts as withdrawn there.
  bool DelProxy(const std::string& address, const std::string& backend);
  /// `backend` failed every connect: withdraws it as `DelProxy` does, but its rule stays
  /// registered, so it counts as withdrawn under `address` until the rule joins again
  /// (`joined`) or is deleted (`DelProxy`). True when it was in the ring until now.
  bool withdraw(const std::string& address, const std::string& backend);
  /// A rule has put `backend` in the ring of `address`.
  void joined(const std::string& address, const std::string& backend);

  /// What the metrics show of one listen address.
  struct ListenFigures {
    std::string listen;
    std::size_t backends = 0;            ///< in the ring; 0 once its listener has closed
    std::vector<std::string> withdrawn;  ///< sorted
  };
  /// Every address with a listener or a withdrawn backend, sorted by address.
  std::vector<ListenFigures> listenFigures() const;

  /// Enters standby under `listenAddress` for the failover rule of `backendAddress` and
  /// `protocol` (from protocolNames), and returns once woken (exactly once, when the registry
  /// has no listener left).
  asio::awaitable<void> enterStandby(std::string listenAddress, std::string backendAddress,
                                     const char* protocol);

  /// Lists a data-channel listener among those waiting until the returned value is destroyed.
  [[nodiscard]] std::shared_ptr<void> dataListenerWaiting(DataListenerWait wait);

  /// What the status page reads: every listener by address, every standby, every data-channel
  /// listener waiting. Each holds its lock for a copy of the table only.
  std::vector<std::pair<std::string, std::shared_ptr<proxyListener>>> listeners() const;
  std::vector<StandbyRule> standbys() const;
  std::vector<DataListenerWait> dataListenersWaiting() const;

  /// Figures for the status command.
  std::size_t listenerCount() const;
  std::size_t standbyCount() const;

  /// The stop: closes every gateway listener and every acceptor handed to `closeAtStop`, each on
  /// its executor, and from now on refuses to open listeners. Registrations stay, so rules can
  /// still be withdrawn. Safe from any thread.
  void stopAccepting();
  /// False once `stopAccepting` has been called: a task must not open a listener, and an accept
  /// loop whose accept fails ends quietly.
  bool accepting() const;
  /// Has `acceptor` (a data-channel or the control listener, open) closed on its executor by
  /// `stopAccepting`, or at once when that has been called already. Holds it only weakly.
  /// `dataChannel` describes a data-channel listener for a reload (its fd is not read).
  void closeAtStop(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor,
                   std::optional<DataChannelState> dataChannel = std::nullopt,
                   std::chrono::steady_clock::time_point deadline = {});

  /// A reload's first step: no listener opens from now on (until `thaw`), and every open one
  /// and every waiting data channel is described, with duplicates of its sockets, from its own
  /// executor; `control` gets a duplicate of the control listener's socket (or -1). Blocks; not
  /// from an io thread.
  void freeze(std::vector<ListenerState>& listeners, std::vector<DataChannelState>& dataChannels,
              int& control);
  /// The reload failed: listeners open again as before.
  void thaw();
  /// From `freeze` until `thaw` or `resume`, and for good once the new process holds everything.
  bool handingOver() const;
  /// The new process holds the sockets: every gateway listener and data channel stops accepting
  /// (its pending operations cancelled, its socket deregistered, then closed) without closing the
  /// socket the new process holds, and the registry forgets them, so that withdrawing a rule here
  /// logs nothing. As `stopAccepting` for everything else, the control listener excepted.
  void releaseListeners();
  /// The new process serves: the control listener too stops accepting, as above.
  void releaseControl();
  /// The new process did not take over after `releaseListeners`: the registry opens listeners
  /// again, and the caller serves its duplicates of the sockets once more.
  void resume();

  /// Held by each accept loop of a gateway listener or data channel while it may still take a
  /// client; `acceptLoops` counts them.
  class AcceptLoop {
   public:
    explicit AcceptLoop(Registry& registry) : registry_(&registry) { ++registry.acceptLoops_; }
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;
    ~AcceptLoop() { --registry_->acceptLoops_; }

   private:
    Registry* registry_;
  };
  int acceptLoops() const { return acceptLoops_.load(); }

  /// In a reload's new process: rule `listen`,`backend` was handed over and awaits its backend.
  void awaitReturn(const std::string& listen, const std::string& backend);
  /// True, once, when rule `listen`,`backend` was handed over and not yet registered again.
  bool adoptHandedOver(const std::string& listen, const std::string& backend);
  /// The rules handed over that no backend registered again; forgets them, and the failover
  /// rules handed over, which stand by on as those of a dropped control connection do.
  std::vector<std::pair<std::string, std::string>> unreturned();
  /// In a reload's new process: failover rule `listen`,`backend` was handed over standing by.
  /// Gives where the registration that adopts it puts its connection's record.
  std::shared_ptr<std::function<void(std::string)>> awaitStandbyReturn(const std::string& listen,
                                                                       const std::string& backend);
  /// True, once, when failover rule `listen`,`backend` was handed over standing by and not yet
  /// registered again: `record` then takes it over.
  bool adoptHandedStandby(const std::string& listen, const std::string& backend,
                          std::function<void(std::string)> record);

  /// When the failover task checks next (steady clock ticks; 0 before it runs). A reload's new
  /// process sets it before the task starts, which then keeps the old process's beat.
  std::atomic<std::chrono::steady_clock::rep> nextFailoverCheck{0};

 private:
  /// One-shot wake signal of a standing-by task; capacity 1, so sending never waits.
  using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  /// Wakes every standby and empties the table; the caller holds proxyLock.
  void wakeAllStandbys();
  /// Releases the data-channel listeners of closedAtStop_ (or the others) and drops them; the
  /// caller holds proxyLock.
  void releaseOthers(bool dataChannels);
  /// The removal both `DelProxy` and `withdraw` make; the caller holds proxyLock exclusively.
  void removeFrom(std::map<std::string, std::shared_ptr<proxyListener>>::iterator entry,
                  const std::string& backend);
  /// Drops `backend` from the withdrawn ones of `address`; the caller holds proxyLock
  /// exclusively.
  void forgetWithdrawn(const std::string& address, const std::string& backend);

  friend asio::awaitable<void> StartFailover(Registry& registry, std::chrono::seconds period);

  mutable std::shared_mutex proxyLock;  // guards listenerTable; taken before standbyLock
  std::map<std::string, std::shared_ptr<proxyListener>> listenerTable;
  /// Backends withdrawn after failed connects whose rule is still registered, by listen
  /// address; under proxyLock. Bounded by the registered rules.
  std::map<std::string, std::set<std::string>> withdrawn_;
  mutable std::mutex standbyLock;  // guards standbyTable; never held with a ring's lock
  struct Standby {
    std::shared_ptr<WakeChannel> wake;
    StandbyRule rule;
  };
  /// Several waiters may stand by under one address; each is woken exactly once.
  std::multimap<std::string, Standby> standbyTable;
  bool stopping_ = false;  // under proxyLock
  /// Listeners outside the table that the stop closes; under proxyLock.
  struct OtherListener {
    std::weak_ptr<asio::ip::tcp::acceptor> acceptor;
    std::optional<DataChannelState> dataChannel;
    std::chrono::steady_clock::time_point deadline;
  };
  std::vector<OtherListener> closedAtStop_;
  bool frozen_ = false;  // under proxyLock
  std::atomic<int> acceptLoops_{0};
  std::mutex handedOverLock;  // guards handedOver_ and handedStandbys_
  std::set<std::pair<std::string, std::string>> handedOver_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::function<void(std::string)>>>
      handedStandbys_;           // under handedOverLock
  mutable std::mutex dataLock_;  // guards dataWaits_; no other lock is taken under it
  std::map<std::uint64_t, DataListenerWait> dataWaits_;
  std::uint64_t nextDataWait_ = 0;  // under dataLock_
};

/// The failover timer task: every `period`, wakes all standbys when no listener is open.
/// The first check comes one period after the start, or at `nextFailoverCheck` when set.
asio::awaitable<void> StartFailover(Registry& registry, std::chrono::seconds period);

}  // namespace zgw
