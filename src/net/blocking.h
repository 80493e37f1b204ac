#pragma once

#include <asio/thread_pool.hpp>

namespace zgw {

/// The small pool on which blocking library calls (certificate generation, zipping old logs)
/// run, so that no io thread ever waits on them. Login call-backs have threads of their own.
asio::thread_pool& blockingPool();

}  // namespace zgw
