#include "gateway/settings.h"

#include <expat.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "log/logger.h"

namespace zgw {
namespace {

// Separates a namespace from the local name in expat's names; it cannot occur in XML text.
constexpr char kNamespaceSeparator = '\x01';

enum class Field {
  none,
  password,
  listenerPort,
  listenerAddress,
  logFilePath,
  failover,
  timeout,
  compress
};

Field fieldNamed(std::string_view local) {
  if (local == "Password") return Field::password;
  if (local == "ListenerPort") return Field::listenerPort;
  if (local == "ListenerAddress") return Field::listenerAddress;
  if (local == "LogFilePath") return Field::logFilePath;
  if (local == "FailoverTimer") return Field::failover;
  if (local == "ListenerTimeout") return Field::timeout;
  if (local == "CompressOldLog") return Field::compress;
  return Field::none;
}

bool parseInteger(std::string_view text, std::int64_t& out) {
  if (text.empty()) {
    out = 0;
    return true;
  }
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  const std::string_view digits = text.substr(text.front() == '+' || text.front() == '-');
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  if (text.front() == '+') text.remove_prefix(1);  // from_chars takes only a minus
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

struct Reader {
  Reader(XML_Parser p, XMLConfig& c) : parser(p), config(c) {}

  XML_Parser parser;
  XMLConfig& config;
  int depth = 0;
  Field field = Field::none;
  std::string text;                      // character data of the current child so far
  SettingsError fieldStart;              // where the current child begins
  std::optional<SettingsError> stopped;  // why a handler stopped the parser

  SettingsError here() const {
    return {XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser) + 1, {}};
  }

  void stop(SettingsError at, std::string reason) {
    at.reason = std::move(reason);
    stopped = std::move(at);
    XML_StopParser(parser, XML_FALSE);
  }

  // Stores the finished child element; false when its integer is bad.
  bool take() {
    switch (field) {
      case Field::password:
        config.Password = text;
        return true;
      case Field::listenerPort:
        config.ListenerPort = text;
        return true;
      case Field::listenerAddress:
        config.ListenerAddress = text;
        return true;
      case Field::logFilePath:
        config.LogFilePath = text;
        return true;
      case Field::failover:
        return parseInteger(text, config.FailoverTimer);
      case Field::timeout:
        return parseInteger(text, config.ListenerTimeout);
      case Field::compress:
        return parseInteger(text, config.CompressOldLog);
      case Field::none:
        return true;
    }
    return true;
  }
};

std::pair<std::string_view, std::string_view> splitName(std::string_view name) {
  const std::size_t sep = name.rfind(kNamespaceSeparator);
  if (sep == std::string_view::npos) return {{}, name};
  return {name.substr(0, sep), name.substr(sep + 1)};
}

void XMLCALL onDeclaration(void* data, const XML_Char* version, const XML_Char* encoding, int) {
  auto& reader = *static_cast<Reader*>(data);
  const bool badVersion = version != nullptr && std::string_view(version) != "1.0";
  const bool badEncoding = encoding != nullptr && ::strcasecmp(encoding, "UTF-8") != 0;
  if (badVersion) return reader.stop(reader.here(), "XML version other than 1.0");
  if (badEncoding) reader.stop(reader.here(), "encoding other than UTF-8");
}

// Entity declarations are refused so that no document can make the reader expand text.
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                      const XML_Char*, const XML_Char*, const XML_Char*) {
  auto& reader = *static_cast<Reader*>(data);
  reader.stop(reader.here(), "entity declarations are not accepted");
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& reader = *static_cast<Reader*>(data);
  const auto [space, local] = splitName(name);
  ++reader.depth;
  if (reader.depth == 1) {
    if (local != "ZorvelGateway") {
      return reader.stop(reader.here(), "the root element is not ZorvelGateway");
    }
    reader.config.XMLName = {std::string(space), std::string(local)};
  } else if (reader.depth == 2) {
    reader.field = fieldNamed(local);
    reader.fieldStart = reader.here();
    reader.text.clear();
  }
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto& reader = *static_cast<Reader*>(data);
  if (reader.depth == 2 && reader.field != Field::none) reader.text.append(s, len);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& reader = *static_cast<Reader*>(data);
  if (reader.depth == 2) {
    if (!reader.take()) {
      return reader.stop(reader.fieldStart, std::string(splitName(name).second) +
                                                " is not a decimal integer of 64 bits");
    }
    reader.field = Field::none;
  }
  --reader.depth;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when its first byte does not
// begin one; a bad sequence is then replaced one byte at a time.
std::size_t sequenceLength(std::string_view s, char32_t& rune) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  rune = b0 & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) {
    if (i > 1 && (byte(i) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i) & 0x3F);
  }
  return len;
}

bool isXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

void appendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t rune = 0;
    const std::size_t len = sequenceLength(text, rune);
    switch (len == 0 ? 0xFFFFFFFF : rune) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (len == 0 || !isXmlChar(rune)) {
          out += "\xEF\xBF\xBD";  // U+FFFD
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len == 0 ? 1 : len);
  }
}

void appendElement(std::string& out, std::string_view name, std::string_view value) {
  out += "\t<";
  out += name;
  out += '>';
  appendEscaped(out, value);
  out += "</";
  out += name;
  out += ">\n";
}

// writeAll's short write leaves errno unset, and that must not read as success.
std::error_code lastError() {
  return {errno != 0 ? errno : EIO, std::system_category()};
}

// Makes the rename itself durable; a failure leaves the new file in place all the same.
void syncDirectoryOf(const std::string& file) {
  const std::size_t slash = file.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : file.substr(0, slash + 1);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::optional<SettingsError> parseSettings(std::string_view document, XMLConfig& config) {
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator), &XML_ParserFree);
  if (!parser) return SettingsError{0, 0, "out of memory"};
  Reader reader{parser.get(), config};
  XML_SetUserData(parser.get(), &reader);
  XML_SetXmlDeclHandler(parser.get(), onDeclaration);
  XML_SetEntityDeclHandler(parser.get(), onEntity);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onText);
  // Expat takes an int length; a larger file is read up to the first chunk that fails.
  constexpr std::size_t kChunk = 1 << 20;
  do {
    const std::size_t n = std::min(document.size(), kChunk);
    const bool last = n == document.size();
    if (XML_Parse(parser.get(), document.data(), static_cast<int>(n), last) != XML_STATUS_OK) {
      if (reader.stopped) return reader.stopped;
      SettingsError error = reader.here();
      error.reason = XML_ErrorString(XML_GetErrorCode(parser.get()));
      return error;
    }
    document.remove_prefix(n);
  } while (!document.empty());
  return std::nullopt;
}

std::optional<SettingsError> readSettings(const std::string& file, XMLConfig& config) {
  std::string document;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  char chunk[8192];
  while (error == 0) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n > 0) {
      document.append(chunk, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      error = errno;
    }
  }
  if (fd >= 0) ::close(fd);
  if (error != 0) return SettingsError{0, 0, std::system_category().message(error)};
  return parseSettings(document, config);
}

std::string renderSettings(const XMLConfig& config) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n";
  appendElement(out, "Password", config.Password);
  appendElement(out, "ListenerPort", config.ListenerPort);
  appendElement(out, "ListenerAddress", config.ListenerAddress);
  appendElement(out, "LogFilePath", config.LogFilePath);
  appendElement(out, "FailoverTimer", std::to_string(config.FailoverTimer));
  appendElement(out, "ListenerTimeout", std::to_string(config.ListenerTimeout));
  appendElement(out, "CompressOldLog", std::to_string(config.CompressOldLog));
  out += "</ZorvelGateway>";
  return out;
}

std::error_code writeSettings(const std::string& file, const XMLConfig& config) {
  const std::string text = renderSettings(config);
  char* resolved = ::realpath(file.c_str(), nullptr);
  const std::string target = resolved != nullptr ? resolved : file;
  std::free(resolved);
  const std::string temp = target + ".tmp";
  // One left behind by a crash would make the exclusive create fail for good.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return lastError();
  // Exclusive and without following a link, so that the password goes into a file of our own,
  // which nobody else can read from its first byte on.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0) (void)!::fchown(fd, old.st_uid, old.st_gid);
  std::error_code error;
  // A umask may have taken the owner's bits too.
  if (::fchmod(fd, 0600) != 0 || !writeAll(fd, text) || ::fsync(fd) != 0) error = lastError();
  if (::close(fd) != 0 && !error) error = lastError();
  if (!error && ::rename(temp.c_str(), target.c_str()) != 0) error = lastError();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  syncDirectoryOf(target);
  return {};
}

}  // namespace zgw
