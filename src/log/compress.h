#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

namespace zgw {

/// The old-log compressor task: every 10 hours, zips each "*.log" below "<programDir>/Log" that
/// is more than a day old into "<name>.zip" beside it and removes the source. No pass runs at
/// start. Each pass runs on `blockingPool()`. Spawn it with `r`; `period` is for tests.
asio::awaitable<void> CompressOldLogs(
    std::string programDir, std::chrono::steady_clock::duration period = std::chrono::hours(10));

/// One pass, on the calling thread: walks "<programDir>/Log" in lexical order of names and zips
/// every regular file named "*.log" whose modification time lies more than 86400 seconds before
/// `nowSeconds` (Unix time). Gives the error that ended the pass early; entries after it are
/// left for the next pass. Logs nothing.
[[nodiscard]] std::error_code compressOldLogsPass(const std::string& programDir,
                                                  std::int64_t nowSeconds);

}  // namespace zgw
