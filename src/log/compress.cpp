#include "log/compress.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "log/logger.h"
#include "net/blocking.h"
#include "platform/system.h"

namespace zgw {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kMinAgeSeconds = 86400;

class ZipCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "zip"; }
  std::string message(int code) const override {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
  }
};

std::error_code toErrorCode(const zip_error_t& error) {
  static const ZipCategory category;
  if (zip_error_system_type(&error) == ZIP_ET_SYS) {
    return {zip_error_code_system(&error), std::generic_category()};
  }
  return {zip_error_code_zip(&error), category};
}

std::error_code lastErrno() {
  return {errno, std::generic_category()};
}

// The extension is the last element's text from its last dot, compared byte for byte.
bool isLogFile(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot, std::string::npos, ".log") == 0;
}

// Adds one deflated entry to the archive, which then owns `source`.
std::error_code addEntry(zip_t* archive, FILE* source, const fs::path& path, std::time_t mtime) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* data = zip_source_filep_create(source, 0, -1, &error);
  if (data == nullptr) {
    const std::error_code ec = toErrorCode(error);
    zip_error_fini(&error);
    std::fclose(source);
    return ec;
  }
  const zip_int64_t index = zip_file_add(archive, path.filename().string().c_str(), data,
                                         ZIP_FL_OVERWRITE | ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(data);
    return toErrorCode(*zip_get_error(archive));
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_mtime(archive, entry, mtime, 0) != 0) {
    return toErrorCode(*zip_get_error(archive));
  }
  return {};
}

std::error_code compressFile(const fs::path& path, std::time_t mtime) {
  // Opened before the archive exists: libzip would only open it at zip_close, after the archive
  // was made, and an unreadable source must leave nothing behind.
  const int fd = ::open(path.string().c_str(), O_RDONLY | ownFileFlags());
  if (fd < 0) return lastErrno();
  FILE* source = ::fdopen(fd, "rb");
  if (source == nullptr) {
    const std::error_code ec = lastErrno();
    ::close(fd);
    return ec;
  }

  const std::string archivePath = path.string() + ".zip";
  int code = 0;
  zip_t* archive = zip_open(archivePath.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (archive == nullptr) {
    std::fclose(source);
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const std::error_code ec = toErrorCode(error);
    zip_error_fini(&error);
    return ec;
  }
  if (const std::error_code ec = addEntry(archive, source, path, mtime)) {
    zip_discard(archive);
    return ec;
  }
  // Copies, finishes and writes the archive under a temporary name, then renames it into place
  // and closes the source; a failure leaves any earlier archive as it was.
  if (zip_close(archive) != 0) {
    const std::error_code ec = toErrorCode(*zip_get_error(archive));
    zip_discard(archive);
    return ec;
  }
  // A source that cannot be removed is compressed again on a later pass.
  std::error_code ignored;
  fs::remove(path, ignored);
  return {};
}

std::error_code walk(const fs::path& dir, std::int64_t nowSeconds) {
  std::vector<fs::path> entries;
  std::error_code listError;
  for (fs::directory_iterator it(dir, listError), end; !listError && it != end;
       it.increment(listError)) {
    entries.push_back(it->path());
  }
  // A folder that cannot be listed is skipped.
  if (listError) return {};
  // A directory iterator gives no order; the pass goes by name.
  std::sort(entries.begin(), entries.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });

  for (const fs::path& path : entries) {
    std::error_code statError;
    const fs::file_status status = fs::symlink_status(path, statError);
    if (statError) continue;
    if (fs::is_directory(status)) {
      if (const std::error_code ec = walk(path, nowSeconds)) return ec;
      continue;
    }
    // Links are not followed out of the folder, and only files can be zipped.
    if (!fs::is_regular_file(status) || !isLogFile(path)) continue;
    const auto written = fs::last_write_time(path, statError);
    if (statError) continue;
    const std::time_t mtime = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(
            fs::file_time_type::clock::to_sys(written)));
    if (nowSeconds - static_cast<std::int64_t>(mtime) <= kMinAgeSeconds) continue;
    if (const std::error_code ec = compressFile(path, mtime)) return ec;
  }
  return {};
}

asio::awaitable<void> passOnPool(std::string programDir) {
  // The pass's result is not reported; the next pass starts over from what is on disk.
  (void)compressOldLogsPass(programDir, unixSeconds());
  co_return;
}

}  // namespace

std::error_code compressOldLogsPass(const std::string& programDir, std::int64_t nowSeconds) {
  return walk(fs::path(programDir + "/Log"), nowSeconds);
}

asio::awaitable<void> CompressOldLogs(std::string programDir,
                                      std::chrono::steady_clock::duration period) {
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  ticker.expires_after(period);
  for (;;) {
    co_await ticker.async_wait(asio::use_awaitable);
    co_await asio::co_spawn(blockingPool(), passOnPool(programDir), asio::use_awaitable);
    ticker.expires_at(ticker.expiry() + period);
  }
}

}  // namespace zgw
