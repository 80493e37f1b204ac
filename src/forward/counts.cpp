/*
 * Zero-pads session numbers to eight digits: 42 gives 00000042, and longer numbers are not cut.
 */
#include "forward/counts.h"

#include <cstdio>

namespace zgw {

std::string sessionNumberText(std::int64_t number) {
  char text[24];
  const int n = std::snprintf(text, sizeof text, "%08lld", static_cast<long long>(number));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace zgw
