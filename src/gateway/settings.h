#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zgw {

/// The settings of settings.xml, holding the values exactly as read (ranges are enforced on the
/// runtime copies only). Default-constructed, it holds the defaults.
struct XMLConfig {
  /// The root element as read: namespace and local name. The writer ignores it.
  struct Name {
    std::string Space;
    std::string Local;
  } XMLName;
  std::string Password;
  std::string ListenerPort = "7466";
  std::string ListenerAddress = "*";
  std::string LogFilePath = "Log";
  std::int64_t FailoverTimer = 30;
  std::int64_t ListenerTimeout = 20;
  std::int64_t CompressOldLog = 1;
};

/// Where and why a read stopped.
struct SettingsError {
  std::uint64_t line = 0;    ///< from 1; 0 when the file could not be read at all
  std::uint64_t column = 0;  ///< from 1
  std::string reason;
};

/// Fills `config` from `document`, in document order, and stops at the first error (not
/// well-formed, a bad integer, an XML version other than 1.0, an encoding other than UTF-8, an
/// entity declaration, a root element not named "ZorvelGateway" whatever its namespace): fields
/// taken before it keep the values read, the rest keep what they held. Gives that error, or
/// nothing after a clean read.
[[nodiscard]] std::optional<SettingsError> parseSettings(std::string_view document,
                                                         XMLConfig& config);

/// `parseSettings` on the content of `file`; a file that cannot be read changes nothing and
/// gives an error without a position.
[[nodiscard]] std::optional<SettingsError> readSettings(const std::string& file, XMLConfig& config);

/// The fixed form of settings.xml for `config`, byte for byte.
std::string renderSettings(const XMLConfig& config);

/// Replaces `file` with `renderSettings(config)` as one step: the text goes to `file` + ".tmp"
/// in the same directory, created with mode 0600 before its first byte, is flushed to disk and
/// renamed over `file`, keeping the old file's owner. A link is followed, and its target
/// replaced. On failure `file` is left whole and the temporary file removed.
[[nodiscard]] std::error_code writeSettings(const std::string& file, const XMLConfig& config);

}  // namespace zgw
