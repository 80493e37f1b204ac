#include "gateway/globals.h"

namespace zgw {

Globals& globals() {
  static Globals instance;
  return instance;
}

Logger& gatewayLogger() {
  return *globals().gatewayLogger;
}

}  // namespace zgw
