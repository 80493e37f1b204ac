#include "gateway/globals.h"

#include <cstdio>

namespace zgw {

Globals& globals() {
  static Globals instance;
  return instance;
}

std::string nextSessionNumber() {
  const std::int64_t count = ++globals().sessionCount;
  char number[24];
  const int n = std::snprintf(number, sizeof number, "%08lld", static_cast<long long>(count));
  return std::string(number, static_cast<std::size_t>(n));
}

}  // namespace zgw
