#include "control/control_conn.h"

#include <algorithm>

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

}  // namespace zgw
