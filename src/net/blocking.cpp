#include "net/blocking.h"

namespace zgw {

asio::thread_pool& blockingPool() {
  // Never destroyed: its threads may still run when the process ends.
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace zgw
