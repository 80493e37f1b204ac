#include "forward/registry.h"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/logger.h"
#include "net/endpoint.h"

namespace zgw {

namespace {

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

}  // namespace

proxyListener::proxyListener(asio::ip::tcp::acceptor listener,
                             std::shared_ptr<zgw::Consistent> ring)
    : Listener(std::move(listener)),
      Consistent(std::move(ring)),
      localAddress(localText(Listener)) {}

void proxyListener::close(std::shared_ptr<proxyListener> self) {
  // The acceptor is not safe to touch from another thread; `self` keeps it alive until then.
  asio::post(Listener.get_executor(), [self = std::move(self)] {
    asio::error_code ignored;
    self->Listener.close(ignored);
  });
}

bool Registry::AddProxy(const std::string& address, std::shared_ptr<proxyListener> record) {
  std::unique_lock lock(proxyLock);
  return !stopping_ && listenerTable.try_emplace(address, std::move(record)).second;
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
  const bool inRing = std::find(hosts.begin(), hosts.end(), backend) != hosts.end();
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
  const std::shared_ptr<proxyListener> record = entry->second;
  record->Consistent->Remove(backend);
  gatewayLogger().Write("[INFO] Removed ZorvelFTP host: " + backend);
  if (!record->Consistent->Hosts().empty()) return;
  gatewayLogger().Write("[INFO] Closed listener: " + record->localAddress);
  record->close(record);
  listenerTable.erase(entry);
  if (listenerTable.empty()) wakeAllStandbys();
}

void Registry::forgetWithdrawn(const std::string& address, const std::string& backend) {
  const auto it = withdrawn_.find(address);
  if (it == withdrawn_.end()) return;
  it->second.erase(backend);
  if (it->second.empty()) withdrawn_.erase(it);
}

asio::awaitable<void> Registry::enterStandby(const std::string& address) {
  auto wake = std::make_shared<WakeChannel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(standbyLock);
    standbyTable.emplace(address, wake);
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

void Registry::stopAccepting() {
  std::unique_lock lock(proxyLock);
  stopping_ = true;
  for (const auto& [address, record] : listenerTable) record->close(record);
  for (const auto& weak : closedAtStop_) {
    if (auto acceptor = weak.lock()) closeOnItsExecutor(std::move(acceptor));
  }
  closedAtStop_.clear();
}

bool Registry::accepting() const {
  std::shared_lock lock(proxyLock);
  return !stopping_;
}

void Registry::closeAtStop(const std::shared_ptr<asio::ip::tcp::acceptor>& acceptor) {
  std::unique_lock lock(proxyLock);
  if (stopping_) return closeOnItsExecutor(acceptor);
  std::erase_if(closedAtStop_, [](const auto& weak) { return weak.expired(); });
  closedAtStop_.push_back(acceptor);
}

void Registry::wakeAllStandbys() {
  std::lock_guard lock(standbyLock);
  // Each channel is fresh and holds one value, so the send neither waits nor fails.
  for (const auto& [address, wake] : standbyTable) wake->try_send(asio::error_code(), true);
  standbyTable.clear();
}

asio::awaitable<void> StartFailover(Registry& registry, std::chrono::seconds period) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    ticker.expires_at(next);
    co_await ticker.async_wait(asio::use_awaitable);
    {
      std::shared_lock lock(registry.proxyLock);
      if (registry.listenerTable.empty()) registry.wakeAllStandbys();
    }
    // Ticks missed while this task was held up are dropped, not made up in a burst.
    const auto now = std::chrono::steady_clock::now();
    while (next <= now) next += period;
  }
}

}  // namespace zgw
