/*
 * Keeps the shared state of the forwarding tasks: open gateway listeners with their rings,
 * withdrawn backends, failover rules standing by, and data channels waiting for a connection.
 * Tasks add and remove entries from several threads under the table locks, while work on a
 * listening socket is posted to that socket's executor. Removing the last backend of the last
 * listener wakes the standbys, and a timer task repeats that check periodically. A reload goes
 * through `freeze`, then `releaseListeners`, then `releaseControl`; `thaw` backs out after the
 * first step and `resume` after the sockets have been released. The handed-over tables then pair
 * returning registrations with the rules passed on.
 */
#include "forward/registry.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>

#include "log/logger.h"
#include "net/endpoint.h"
#include "platform/system.h"

namespace zgw {

namespace {

// Gives an empty string when the socket's local endpoint cannot be read, so making a record does
// not fail for that reason.
std::string localText(const asio::ip::tcp::acceptor& listener) {
  asio::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  return ec ? std::string() : addressText(endpoint);
}

// An acceptor is not safe to touch from another thread; the posted handler keeps it alive.
void closeOnItsExecutor(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  asio::post(acceptor->get_executor(), [acceptor] {
    asio::error_code ignored;
    acceptor->close(ignored);
  });
}

// Runs `task` on `executor` and waits for its result; the caller is no io thread.
template <class Task>
auto onItsExecutor(const asio::any_io_executor& executor, Task task) {
  // A packaged_task can only be moved, so shared ownership is what lets the lambda be copied. An
  // exception thrown by `task` is stored in the future and thrown again by `get`. Since the caller
  // blocks here, `task` may refer to the caller's locals, but a caller occupying the thread that
  // must run the job would wait forever.
  auto job = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
  auto done = job->get_future();
  asio::post(executor, [job] { (*job)(); });
  return done.get();
}

// Takes the socket out of `acceptor` on its executor: its pending operations are cancelled and
// its reactor registration removed, which a close would leave behind while the new process
// holds the socket too. Gives the descriptor, still open.
NativeSocket releaseSocket(asio::ip::tcp::acceptor& acceptor) {
  // A closed acceptor has no descriptor to give, so callers must expect -1 and not close it.
  if (!acceptor.is_open()) return NativeSocket(-1);
  asio::error_code ignored;
  return static_cast<NativeSocket>(acceptor.release(ignored));
}

}  // namespace

// `localAddress` is read from the member `Listener`, since the parameter has been moved from by
// then. This relies on `Listener` being declared before `localAddress` in the class, because
// members are initialised in declaration order.
proxyListener::proxyListener(asio::ip::tcp::acceptor listener,
                             std::shared_ptr<zgw::Consistent> ring, std::string protocolName)
    : Listener(std::move(listener)),
      Consistent(std::move(ring)),
      localAddress(localText(Listener)),
      protocol(std::move(protocolName)) {}

// The close is posted and never runs inside this call, so a caller may hold registry locks. The
// accept loop may therefore still take a client between this call and the close.
void proxyListener::close(std::shared_ptr<proxyListener> self) {
  // The acceptor is not safe to touch from another thread; `self` keeps it alive until then.
  asio::post(Listener.get_executor(), [self = std::move(self)] {
    asio::error_code ignored;
    self->Listener.close(ignored);
  });
}

bool Registry::AddProxy(const std::string& address, std::shared_ptr<proxyListener> record) {
  std::unique_lock lock(proxyLock);
  // Both flags are read under the same exclusive hold that inserts, so no record can slip in after
  // `stopAccepting` or `freeze` has gone through the table. An existing entry is left as it is and
  // gives false.
  return !stopping_ && !frozen_ && listenerTable.try_emplace(address, std::move(record)).second;
}

std::shared_ptr<proxyListener> Registry::GetProxy(const std::string& address) const {
  std::shared_lock lock(proxyLock);
  const auto it = listenerTable.find(address);
  return it == listenerTable.end() ? nullptr : it->second;
}

bool Registry::DelProxy(const std::string& address, const std::string& backend) {
  // One exclusive hold for the whole sequence: a listener task that sees its accept fail must
  // never find its own record in the table again.
  std::unique_lock lock(proxyLock);
  // Done before the look-up because a withdrawn backend can outlast its listener: withdrawing the
  // last backend drops the table entry but keeps the mark, which must still go when the rule is
  // deleted.
  forgetWithdrawn(address, backend);
  const auto it = listenerTable.find(address);
  if (it == listenerTable.end()) return false;
  removeFrom(it, backend);
  return true;
}

bool Registry::withdraw(const std::string& address, const std::string& backend) {
  std::unique_lock lock(proxyLock);
  const auto it = listenerTable.find(address);
  if (it == listenerTable.end()) return false;
  // Relays still dialling a backend that is gone already fail after it; they count no more.
  const auto hosts = it->second->Consistent->Hosts();
  // Must be read before the removal, which would make the answer false each time. Of several
  // relays failing on one backend, the first gets true and the later ones false, so a caller can
  // act on the withdrawal once.
  const bool inRing = std::find(hosts.begin(), hosts.end(), backend) != hosts.end();
  // May erase the table entry, so `it` must not be used after this call.
  removeFrom(it, backend);
  if (inRing) withdrawn_[address].insert(backend);
  return inRing;
}

void Registry::joined(const std::string& address, const std::string& backend) {
  std::unique_lock lock(proxyLock);
  forgetWithdrawn(address, backend);
}

std::vector<Registry::ListenFigures> Registry::listenFigures() const {
  std::map<std::string, ListenFigures> byAddress;
  {
    std::shared_lock lock(proxyLock);
    for (const auto& [address, record] : listenerTable) {
      // Both loops fill the same map, so an address found in both tables gives one row. If the
      // last of two backends at an address has just been withdrawn, the listener is gone and the
      // row shows 0 backends and both names as withdrawn.
      byAddress[address].backends = record->Consistent->Hosts().size();
    }
    for (const auto& [address, backends] : withdrawn_) {
      byAddress[address].withdrawn.assign(backends.begin(), backends.end());
    }
  }
  std::vector<ListenFigures> out;
  out.reserve(byAddress.size());
  for (auto& [address, figures] : byAddress) {
    figures.listen = address;
    out.push_back(std::move(figures));
  }
  return out;
}

void Registry::removeFrom(std::map<std::string, std::shared_ptr<proxyListener>>::iterator entry,
                          const std::string& backend) {
  // Holds a reference of its own, because erasing the entry below destroys the table's one while
  // the record is still needed.
  const std::shared_ptr<proxyListener> record = entry->second;
  record->Consistent->Remove(backend);
  gatewayLogger().Write("[INFO] Removed ZorvelFTP host: " + backend);
  if (!record->Consistent->Hosts().empty()) return;
  gatewayLogger().Write("[INFO] Closed listener: " + record->localAddress);
  record->close(record);
  listenerTable.erase(entry);
  // Standbys wait for the whole registry to be empty, not for their own address: with listeners on
  // two addresses, closing one wakes nobody. The caller's hold on proxyLock keeps a new listener
  // from appearing between the test and the wake.
  if (listenerTable.empty()) wakeAllStandbys();
}

void Registry::forgetWithdrawn(const std::string& address, const std::string& backend) {
  const auto it = withdrawn_.find(address);
  if (it == withdrawn_.end()) return;
  it->second.erase(backend);
  // Empty sets are dropped so that `listenFigures` shows no row for an address with neither a
  // listener nor a withdrawn backend.
  if (it->second.empty()) withdrawn_.erase(it);
}

asio::awaitable<void> Registry::enterStandby(std::string listenAddress, std::string backendAddress,
                                             const char* protocol) {
  // The coroutine keeps its own reference to the channel, as waking clears the table. A wake sent
  // after the lock is released but before the receive starts is not lost: the channel buffers one
  // value and the receive then completes with it.
  auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(standbyLock);
    standbyTable.emplace(listenAddress,
                         Standby{wake, {listenAddress, std::move(backendAddress), protocol}});
  }
  co_await wake->async_receive(asio::use_awaitable);
}

std::size_t Registry::listenerCount() const {
  std::shared_lock lock(proxyLock);
  return listenerTable.size();
}

std::size_t Registry::standbyCount() const {
  std::lock_guard lock(standbyLock);
  return standbyTable.size();
}

std::shared_ptr<void> Registry::dataListenerWaiting(DataListenerWait wait) {
  std::lock_guard lock(dataLock_);
  const std::uint64_t id = nextDataWait_++;
  // The returned pointer is null but still owns a deleter, which shared_ptr runs even for null
  // when the last copy goes. The caller must keep the value for as long as the wait should be
  // listed; dropping it removes the entry at once.
  dataWaits_.emplace(id, std::move(wait));
  // The registry outlives every task that holds the value.
  return std::shared_ptr<void>(nullptr, [this, id](void*) {
    std::lock_guard hold(dataLock_);
    dataWaits_.erase(id);
  });
}

std::vector<std::pair<std::string, std::shared_ptr<proxyListener>>> Registry::listeners() const {
  std::shared_lock lock(proxyLock);
  return {listenerTable.begin(), listenerTable.end()};
}

std::vector<StandbyRule> Registry::standbys() const {
  std::lock_guard lock(standbyLock);
  std::vector<StandbyRule> out;
  out.reserve(standbyTable.size());
  for (const auto& [address, standby] : standbyTable) out.push_back(standby.rule);
  return out;
}

std::vector<DataListenerWait> Registry::dataListenersWaiting() const {
  std::lock_guard lock(dataLock_);
  std::vector<DataListenerWait> out;
  out.reserve(dataWaits_.size());
  for (const auto& [id, wait] : dataWaits_) out.push_back(wait);
  return out;
}

void Registry::stopAccepting() {
  std::unique_lock lock(proxyLock);
  stopping_ = true;
  // The entries stay in the table, so `DelProxy` can still find and remove them; a second close of
  // the same acceptor is harmless.
  for (const auto& [address, record] : listenerTable) record->close(record);
  for (const auto& other : closedAtStop_) {
    if (auto acceptor = other.acceptor.lock()) closeOnItsExecutor(std::move(acceptor));
  }
  closedAtStop_.clear();
}

bool Registry::accepting() const {
  std::shared_lock lock(proxyLock);
  return !stopping_;
}

void Registry::closeAtStop(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor,
                           std::optional<DataChannelState> dataChannel,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(proxyLock);
  // Tested under the lock that `stopAccepting` holds, so an acceptor is either in the list when
  // the stop walks it or closed here.
  if (stopping_) return closeOnItsExecutor(acceptor);
  // Entries are held weakly and nobody reports a finished listener, so dead ones are cleared on
  // each addition to keep the list from growing.
  std::erase_if(closedAtStop_, [](const auto& other) { return other.acceptor.expired(); });
  closedAtStop_.push_back({acceptor, std::move(dataChannel), deadline});
}

void Registry::freeze(std::vector<ListenerState>& listeners,
                      std::vector<DataChannelState>& dataChannels, int& control) {
  std::vector<std::pair<std::string, std::shared_ptr<proxyListener>>> records;
  std::vector<OtherListener> others;
  {
    std::unique_lock lock(proxyLock);
    // Set in the same hold that copies the tables: a gateway listener is either in the copy or
    // refused by `AddProxy`. The lock is released before the waits below, since a handler on one
    // of those executors may need it.
    frozen_ = true;
    records.assign(listenerTable.begin(), listenerTable.end());
    others = closedAtStop_;
  }
  // A socket is read on its own executor, where it cannot close meanwhile; its port group is
  // open for as long as the listener is.
  for (const auto& entry : records) {
    const std::string& address = entry.first;
    const std::shared_ptr<proxyListener>& record = entry.second;
    auto state = onItsExecutor(record->Listener.get_executor(), [&address, &record] {
      std::optional<ListenerState> out;
      // A listener can close between the copy and this point; it then gives no state and is left
      // out of the result.
      if (!record->Listener.is_open()) return out;
      out.emplace(ListenerState{address, record->protocol, record->Consistent->Hosts(), {}});
      out->fds.push_back(duplicateSocket(record->Listener.native_handle()));
      std::lock_guard hold(record->group.lock);
      for (const int fd : record->group.fds) out->fds.push_back(duplicateSocket(fd));
      return out;
    });
    if (state) listeners.push_back(std::move(*state));
  }
  control = -1;
  for (const OtherListener& other : others) {
    const auto acceptor = other.acceptor.lock();
    if (!acceptor) continue;
    if (!other.dataChannel) {
      // The control listener is the one listener here without a data channel's description.
      control = onItsExecutor(acceptor->get_executor(), [&acceptor] {
        return acceptor->is_open() ? duplicateSocket(acceptor->native_handle()) : -1;
      });
      continue;
    }
    auto state = onItsExecutor(acceptor->get_executor(), [&acceptor, &other] {
      std::optional<DataChannelState> out;
      if (!acceptor->is_open()) return out;
      out = other.dataChannel;
      // Passed on as a remaining duration cut to whole milliseconds: a deadline 2.7504 s away
      // gives 2750. It is negative when the deadline has already passed.
      out->left = std::chrono::duration_cast<std::chrono::milliseconds>(
          other.deadline - std::chrono::steady_clock::now());
      out->fd = duplicateSocket(acceptor->native_handle());
      return out;
    });
    if (state) dataChannels.push_back(std::move(*state));
  }
}

void Registry::thaw() {
  std::unique_lock lock(proxyLock);
  frozen_ = false;
}

bool Registry::handingOver() const {
  std::shared_lock lock(proxyLock);
  return frozen_;
}

void Registry::releaseListeners() {
  std::unique_lock lock(proxyLock);
  stopping_ = true;
  for (const auto& entry : listenerTable) {
    const std::shared_ptr<proxyListener>& record = entry.second;
    // The socket closes once the accept loop has ended: a ring may still have it in use.
    asio::post(record->Listener.get_executor(), [record] {
      // Stays -1 when a close posted earlier has already run on this executor.
      record->releasedFd = static_cast<int>(releaseSocket(record->Listener));
    });
  }
  // Cleared directly and not through `removeFrom`, so the rings keep their backends and no standby
  // wakes in this process. The posted handlers hold the records until the sockets are out.
  listenerTable.clear();
  releaseOthers(true);
}

void Registry::releaseControl() {
  std::unique_lock lock(proxyLock);
  stopping_ = true;
  releaseOthers(false);
}

void Registry::resume() {
  std::unique_lock lock(proxyLock);
  stopping_ = false;
  frozen_ = false;
}

void Registry::releaseOthers(bool dataChannels) {
  std::erase_if(closedAtStop_, [dataChannels](const OtherListener& other) {
    // Picks one kind per call: true takes the data channels and leaves the control listener, which
    // must go on accepting until `releaseControl` passes false. Entries of the chosen kind are
    // dropped even if their acceptor is already gone.
    if (other.dataChannel.has_value() != dataChannels) return false;
    if (auto acceptor = other.acceptor.lock()) {
      asio::post(acceptor->get_executor(), [acceptor] {
        const auto fd = releaseSocket(*acceptor);
        if (fd != NativeSocket(-1)) closeDescriptor(static_cast<int>(fd));
      });
    }
    return true;
  });
}

void Registry::awaitReturn(const std::string& listen, const std::string& backend) {
  std::lock_guard hold(handedOverLock);
  handedOver_.emplace(listen, backend);
}

bool Registry::adoptHandedOver(const std::string& listen, const std::string& backend) {
  std::lock_guard hold(handedOverLock);
  // Erasing is both the test and the claim, so of two registrations of the same rule only the
  // first gets true.
  return handedOver_.erase({listen, backend}) == 1;
}

std::shared_ptr<std::function<void(std::string)>> Registry::awaitStandbyReturn(
    const std::string& listen, const std::string& backend) {
  std::lock_guard hold(handedOverLock);
  auto owner = std::make_shared<std::function<void(std::string)>>();
  // The map and the caller share one slot, empty until `adoptHandedStandby` fills it. A second
  // call for the same rule replaces the map's slot, and the earlier one is then no longer filled.
  handedStandbys_[{listen, backend}] = owner;
  return owner;
}

bool Registry::adoptHandedStandby(const std::string& listen, const std::string& backend,
                                  std::function<void(std::string)> record) {
  std::lock_guard hold(handedOverLock);
  const auto it = handedStandbys_.find({listen, backend});
  if (it == handedStandbys_.end()) return false;
  *it->second = std::move(record);
  handedStandbys_.erase(it);
  return true;
}

std::vector<std::pair<std::string, std::string>> Registry::unreturned() {
  std::lock_guard hold(handedOverLock);
  handedStandbys_.clear();
  std::vector<std::pair<std::string, std::string>> out(handedOver_.begin(), handedOver_.end());
  handedOver_.clear();
  return out;
}

void Registry::wakeAllStandbys() {
  std::lock_guard lock(standbyLock);
  // Each channel is fresh and holds one value, so the send neither waits nor fails.
  for (const auto& [address, standby] : standbyTable) {
    standby.wake->try_send(asio::error_code(), true);
  }
  // Emptied under the same lock as the sends, so no channel gets a second value. A task that
  // stands by again enters with a new channel.
  standbyTable.clear();
}

asio::awaitable<void> StartFailover(Registry& registry, std::chrono::seconds period) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  // Zero means no time was handed over. Otherwise the count is an absolute steady clock time; if
  // it has passed, the timer fires at once.
  const auto carried = registry.nextFailoverCheck.load();
  auto next =
      carried != 0
          ? std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(carried))
          : std::chrono::steady_clock::now() + period;
  for (;;) {
    registry.nextFailoverCheck = next.time_since_epoch().count();
    ticker.expires_at(next);
    co_await ticker.async_wait(asio::use_awaitable);
    {
      // A shared hold is enough: it keeps `AddProxy` out between the test and the wake, and the
      // standby table has its own lock.
      std::shared_lock lock(registry.proxyLock);
      // Not while a reload hands the listeners over: the new process checks from then on.
      if (registry.listenerTable.empty() && !registry.frozen_) registry.wakeAllStandbys();
    }
    // Ticks missed while this task was held up are dropped, not made up in a burst.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
  }
}

}  // namespace zgw
