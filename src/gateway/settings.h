#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

/// Fills `config` from `document`, in document order, and stops at the first error (not
/// well-formed, a bad integer, an XML version other than 1.0, an encoding other than UTF-8, an
/// entity declaration): fields taken before it keep the values read, the rest keep what they
/// held. A root element not named "ZorvelGateway" (namespace aside) gives nothing.
void parseSettings(std::string_view document, XMLConfig& config);

/// `parseSettings` on the content of `file`; a file that cannot be read changes nothing.
void readSettings(const std::string& file, XMLConfig& config);

/// The fixed form of settings.xml for `config`, byte for byte.
std::string renderSettings(const XMLConfig& config);

/// Replaces `file` with `renderSettings(config)`, mode 0600. A failure is ignored.
void writeSettings(const std::string& file, const XMLConfig& config);

}  // namespace zgw
