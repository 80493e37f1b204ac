#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"

namespace zgw::test {

/// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

/// Installs a log writer on a temporary directory as the process's `gatewayLogger` for the
/// life of the object, and reads back what reached the files.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  /// Every line written so far (flushed first), without its time stamp and line end.
  std::vector<std::string> lines();
  /// Polls `lines()` until one contains `text`; false when `timeout` passes first.
  bool waitFor(std::string_view text,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  /// How many lines contain `text`.
  std::size_t count(std::string_view text);

 private:
  TempDir dir_;
  std::unique_ptr<Logger> logger_;
  Logger* previous_;
};

/// Every line of the "*.log" files in `dir` (in name order), without time stamp and line end;
/// nothing when the directory is missing.
std::vector<std::string> logLinesIn(const std::string& dir);

/// The whole content of `path`; empty when it cannot be read.
std::string readFile(const std::string& path);
/// Replaces the content of `path` with `text`.
void writeFile(const std::string& path, const std::string& text);

/// Number of open file descriptors of this process.
int openDescriptorCount();

/// This process's open descriptors as "number -> target", the listing's own included.
std::vector<std::string> openDescriptors();

}  // namespace zgw::test
