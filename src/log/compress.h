#pragma once

#include <asio/awaitable.hpp>
#include <string>

namespace zgw {

/// The old-log compressor task: every 10 hours, zips each "*.log" below "<programDir>/Log" that
/// is more than a day old into "<name>.zip" beside it and removes the source. Spawn it with `r`.
asio::awaitable<void> CompressOldLogs(std::string programDir);

}  // namespace zgw
