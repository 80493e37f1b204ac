#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/settings.h"

namespace zgw {

/// Where a read of `file` stopped and why, as the log and the check print it.
std::string settingsErrorText(const std::string& file, const SettingsError& error);

/// What a start in `programDir` would find before serving: settings.xml read whole, and the
/// control port's certificate pair loading (a missing pair is no fault: a start writes a new
/// one). Starts and writes nothing.
struct StartCheck {
  bool ok = true;
  std::vector<std::string> lines;  ///< one finding each, for the operator
};
StartCheck checkStart(const std::string& programDir);

}  // namespace zgw
