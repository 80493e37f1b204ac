#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zgw {

/// The settings of settings.xml, holding the values exactly as read (ranges are enforced on the
/// runtime copies only). One table in settings.cpp names every element with its default and
/// range; default-constructed, the record holds those defaults.
struct XMLConfig {
  XMLConfig();

  /// The root element as read: namespace and local name. The writer ignores it.
  struct Name {
    std::string Space;
    std::string Local;
  } XMLName;
  std::string Password;
  std::string ListenerPort;
  std::string ListenerAddress;
  std::string LogFilePath;
  std::int64_t FailoverTimer;
  std::int64_t ListenerTimeout;
  std::int64_t CompressOldLog;
  /// Optional elements: empty unless the file holds them, and written back only then, so that a
  /// file without them is rewritten as before.
  std::optional<std::string> MetricsAddress;
  std::optional<std::int64_t> DrainSeconds;
  std::optional<std::int64_t> ReloadGraceSeconds;
};

/// The value the gateway runs with for an integer element: the value read when it lies in the
/// element's range, the element's default otherwise or when an optional element is absent.
std::int64_t runtimeValue(const XMLConfig& config, std::int64_t XMLConfig::*element);
std::int64_t runtimeValue(const XMLConfig& config, std::optional<std::int64_t> XMLConfig::*element);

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
