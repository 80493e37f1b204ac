#pragma once

#include <asio/thread_pool.hpp>

namespace zgw {

/// The small pool on which blocking library calls (the login call-back, certificate
/// generation, zipping old logs) run, so that no io thread ever waits on them.
asio::thread_pool& blockingPool();

}  // namespace zgw
