/*
 * Gives tests temporary directories, a logger whose output can be read back, and small file and
 * descriptor helpers. LogCapture swaps its own logger in for the process-wide one and restores the
 * previous one at the end, so nested captures must end in reverse order. Its queries all go
 * through lines(), which flushes the logger and then parses the files with logLinesIn().
 */
#include "log_capture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "eventually.h"
#include "log/logger.h"

namespace zgw::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  // A fresh random name, made by this process alone (create_directory fails on one that exists).
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "zgw-test-%08x%08x", random(), random());
    const fs::path path = fs::temp_directory_path() / name;
    std::error_code ec;
    // A name already taken returns false without an error; that and a real error both lead to
    // another attempt with a new name.
    if (fs::create_directory(path, ec) && !ec) {
      // Forward slashes, as the gateway's program directory has them on every platform.
      path_ = path.generic_string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be made");
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

LogCapture::LogCapture()
    : logger_(std::make_unique<Logger>(dir_.path(), 2048)),
      previous_(installGatewayLogger(logger_.get())) {}

LogCapture::~LogCapture() {
  // Runs before `logger_` is destroyed, so the installed pointer does not dangle. The members then
  // go in reverse order: the logger first, its directory last.
  installGatewayLogger(previous_);
}

std::vector<std::string> LogCapture::lines() {
  logger_->Flush();
  return logLinesIn(dir_.path());
}

std::vector<std::string> logLinesIn(const std::string& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  // With the error code, a directory that cannot be opened yields an empty range.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& file : files) {
    const std::string text = readFile(file.string());
    std::size_t pos = 0;
    while (pos < text.size()) {
      std::size_t end = text.find("\r\n", pos);
      // A last line still without its line end is returned as well. Lines shorter than the stamp
      // become empty strings, so they still count.
      if (end == std::string::npos) end = text.size();
      // "YYYY-MM-DD hh:mm:ss " is 20 bytes.
      out.push_back(end - pos >= 20 ? text.substr(pos + 20, end - pos - 20) : std::string());
      pos = end + 2;
    }
  }
  return out;
}

bool LogCapture::waitFor(std::string_view text, std::chrono::milliseconds timeout) {
  return eventually([&] { return count(text) > 0; }, timeout, std::chrono::milliseconds(20));
}

std::size_t LogCapture::count(std::string_view text) {
  std::size_t n = 0;
  // Adds one per matching line, however often the text occurs in it.
  for (const auto& line : lines()) n += line.find(text) != std::string::npos;
  return n;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

int openDescriptorCount() {
  // Includes the descriptor that the listing itself holds open, so compare two counts rather than
  // rely on one.
  return static_cast<int>(openDescriptors().size());
}

std::vector<std::string> openDescriptors() {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = fs::read_symlink(entry.path(), ec);
    out.push_back(entry.path().filename().string() + " -> " + (ec ? "?" : target.string()));
  }
  return out;
}

}  // namespace zgw::test
