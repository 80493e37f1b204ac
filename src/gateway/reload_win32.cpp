#include "gateway/reload.h"

#include <cstdlib>

namespace zgw {

// Windows has no reload request: a restart, a stop with drain then a start, stands for it.
void answerReloads(ReloadContext /*context*/) {}

void endAfterHandOver(bool /*consoleFirst*/) {
  std::_Exit(0);
}

std::unique_ptr<Successor> successorLink() {
  return nullptr;
}

}  // namespace zgw
