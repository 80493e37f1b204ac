#pragma once

#include <string>
#include <system_error>

namespace zgw {

/// The program directory: the directory part of `argv0` made absolute against the working
/// directory, with forward slashes; "./" when it cannot be made absolute. Callers append names
/// with a leading slash.
std::string GetCurrentPath(const std::string& argv0);

/// True exactly when the status of `path` can be read.
bool PathExists(const std::string& path);

/// Creates `path` with its missing parents (mode 0777) unless its status can be read. Only a
/// denied access is reported; every other failure counts as success.
[[nodiscard]] std::error_code MkDir(const std::string& path);

}  // namespace zgw
