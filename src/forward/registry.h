#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "forward/counts.h"
#include "ring/consistent.h"

namespace zgw {

/// One open gateway listener. Both fields are set before the record is published and never
/// change; the record outlives its registry entry for as long as a task holds it.
struct proxyListener {
  proxyListener(asio::ip::tcp::acceptor listener, std::shared_ptr<zgw::Consistent> ring);

  /// Used only on its own executor (a strand): the accept loop and the posted close.
  asio::ip::tcp::acceptor Listener;
  const std::shared_ptr<zgw::Consistent> Consistent;
  /// The socket's own local address ("%s" form), read when the record is made.
  const std::string localAddress;

  /// Closes the socket on its executor; safe from any thread and under any lock. A pending
  /// accept then fails with operation_aborted.
  void close(std::shared_ptr<proxyListener> self);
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

  /// Enters standby under `address` and returns once woken (exactly once, when the registry has
  /// no listener left).
  asio::awaitable<void> enterStandby(const std::string& address);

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
  void closeAtStop(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor);

 private:
  /// One-shot wake signal of a standing-by task; capacity 1, so sending never waits.
  using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  /// Wakes every standby and empties the table; the caller holds proxyLock.
  void wakeAllStandbys();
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
  /// Several waiters may stand by under one address; each is woken exactly once.
  std::multimap<std::string, std::shared_ptr<WakeChannel>> standbyTable;
  bool stopping_ = false;  // under proxyLock
  /// Listeners outside the table that the stop closes; under proxyLock.
  std::vector<std::weak_ptr<asio::ip::tcp::acceptor>> closedAtStop_;
};

/// The failover timer task: every `period`, wakes all standbys when no listener is open.
/// The first check comes one period after the start.
asio::awaitable<void> StartFailover(Registry& registry, std::chrono::seconds period);

}  // namespace zgw
