#include "gateway/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

namespace zgw {

namespace fs = std::filesystem;

std::string GetCurrentPath(const std::string& argv0) {
  std::error_code ec;
  fs::path dir = fs::path(argv0).parent_path();
  if (dir.empty()) dir = ".";  // a bare program name: the working directory
  const fs::path absolute = fs::absolute(dir, ec);
  if (ec) return "./";
  std::string text = absolute.lexically_normal().generic_string();
  // Callers append names with their own leading slash.
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::error_code MkDir(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno == EEXIST) return {};
  std::error_code ec;
  fs::create_directories(path, ec);  // mode 0777 less the umask
  return ec == std::errc::permission_denied ? ec : std::error_code();
}

}  // namespace zgw
