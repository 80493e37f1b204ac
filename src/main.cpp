#include <cstdio>
#include <cstdlib>

#include "gateway/startup.h"

int main(int argc, char** argv) {
  const int code = zgw::gatewayMain(argc, argv);
  // Tasks may still run on other threads (service mode): static destructors must not run under
  // them.
  std::fflush(stdout);
  std::_Exit(code);
}
