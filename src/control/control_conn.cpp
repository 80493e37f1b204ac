/*
 * Keeps three lists that several tasks share, each behind its own mutex: a connection's rule
 * entries, the records of open connections, and the sessions to hang up. Readers get copies, so
 * they walk them without holding a lock. A record leaves its table through the handle that `enter`
 * returns, while sessions are held weakly and drop out once expired.
 */
#include "control/control_conn.h"

#include <algorithm>
#include <asio/post.hpp>

#include "control/control_state.h"

namespace zgw {

std::vector<std::string> Delete(std::vector<std::string> list, const std::string& text) {
  const auto it = std::find(list.begin(), list.end(), text);
  if (it != list.end()) list.erase(it);
  return list;
}

void controlConn::append(std::string entry) {
  std::lock_guard lock(addrLock);
  RemoteLocalAddr.push_back(std::move(entry));
}

std::vector<std::string> controlConn::copy() const {
  std::lock_guard lock(addrLock);
  return RemoteLocalAddr;
}

std::size_t controlConn::size() const {
  std::lock_guard lock(addrLock);
  return RemoteLocalAddr.size();
}

void controlConn::remove(const std::string& entry) {
  std::lock_guard lock(addrLock);
  RemoteLocalAddr = Delete(std::move(RemoteLocalAddr), entry);
}

std::shared_ptr<void> ControlConnTable::enter(std::shared_ptr<controlConn> conn) {
  // Taken before `conn` is moved away; the handle uses it only to compare, so it does not keep the
  // record alive.
  const controlConn* const entered = conn.get();
  {
    std::lock_guard hold(lock_);
    conns_.push_back(std::move(conn));
  }
  // The table outlives every session that holds the value.
  return std::shared_ptr<void>(nullptr, [this, entered](void*) {
    std::lock_guard hold(lock_);
    std::erase_if(conns_, [entered](const auto& c) { return c.get() == entered; });
  });
}

std::vector<std::shared_ptr<controlConn>> ControlConnTable::open() const {
  std::lock_guard hold(lock_);
  return conns_;
}

void ControlSessions::add(const std::shared_ptr<HangUp>& session) {
  std::lock_guard hold(lock_);
  std::erase_if(sessions_, [](const auto& weak) { return weak.expired(); });
  sessions_.push_back(session);
}

void ControlSessions::hangUpAll() {
  std::lock_guard hold(lock_);
  for (const auto& weak : sessions_) {
    if (const auto session = weak.lock()) {
      // Posting keeps `close` from running under `lock_`; the weak capture lets a session end
      // before its turn.
      asio::post(session->executor, [weak] {
        if (const auto open = weak.lock()) open->close();
      });
    }
  }
  sessions_.clear();
}

}  // namespace zgw
