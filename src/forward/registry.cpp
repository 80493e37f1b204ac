#include "forward/registry.h"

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
  return listenerTable.try_emplace(address, std::move(record)).second;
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
  const auto it = listenerTable.find(address);
  if (it == listenerTable.end()) return false;
  const std::shared_ptr<proxyListener> record = it->second;
  record->Consistent->Remove(backend);
  gatewayLogger().Write("[INFO] Removed ZorvelFTP host: " + backend);
  if (!record->Consistent->Hosts().empty()) return true;
  gatewayLogger().Write("[INFO] Closed listener: " + record->localAddress);
  record->close(record);
  listenerTable.erase(it);
  if (listenerTable.empty()) wakeAllStandbys();
  return true;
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
