/*
 * Holds the process's one settings object, built on first use.
 */
#include "gateway/globals.h"

namespace zgw {

Globals& globals() {
  static Globals instance;
  return instance;
}

}  // namespace zgw
