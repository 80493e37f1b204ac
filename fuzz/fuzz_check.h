#pragma once

#include <cstdio>
#include <cstdlib>

/// Ends the run as a crash when a property does not hold, whatever the build type; libFuzzer
/// then keeps the input.
#define ZGW_FUZZ_REQUIRE(condition)                                                         \
  do {                                                                                      \
    if (!(condition)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                         \
    }                                                                                       \
  } while (false)
