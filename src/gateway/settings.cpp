#include "gateway/settings.h"

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <type_traits>
#include <variant>

#include "log/logger.h"
#include "platform/system.h"

namespace zgw {
namespace {

namespace fs = std::filesystem;

// Separates a namespace from the local name in expat's names; it cannot occur in XML text.
constexpr char kNamespaceSeparator = '\x01';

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

bool store(std::string& to, const std::string& text) {
  to = text;
  return true;
}

bool store(std::int64_t& to, const std::string& text) {
  return parseInteger(text, to);
}

template <class T>
bool store(std::optional<T>& to, const std::string& text) {
  T value{};
  if (!store(value, text)) return false;
  to = std::move(value);
  return true;
}

std::optional<std::string> rendered(const std::string& value) {
  return value;
}

std::optional<std::string> rendered(std::int64_t value) {
  return std::to_string(value);
}

template <class T>
std::optional<std::string> rendered(const std::optional<T>& value) {
  return value ? rendered(*value) : std::nullopt;
}

using Member =
    std::variant<std::string XMLConfig::*, std::int64_t XMLConfig::*,
                 std::optional<std::string> XMLConfig::*, std::optional<std::int64_t> XMLConfig::*>;

// One row per element, in the order the writer writes them. An optional element's member stays
// empty until the file holds it; its default is what the runtime takes meanwhile. Integers
// outside [low, high] run with the default.
struct Element {
  std::string_view name;
  Member member;
  std::variant<std::string_view, std::int64_t> fallback;
  std::int64_t low = 0;
  std::int64_t high = 0;
};

const Element kElements[] = {
    {"Password", &XMLConfig::Password, ""},
    {"ListenerPort", &XMLConfig::ListenerPort, "7466"},
    {"ListenerAddress", &XMLConfig::ListenerAddress, "*"},
    {"LogFilePath", &XMLConfig::LogFilePath, "Log"},
    {"FailoverTimer", &XMLConfig::FailoverTimer, 30, 1, 3600},
    {"ListenerTimeout", &XMLConfig::ListenerTimeout, 20, 1, 100},
    {"CompressOldLog", &XMLConfig::CompressOldLog, 1, 0, 1},
    {"MetricsAddress", &XMLConfig::MetricsAddress, ""},
    {"DrainSeconds", &XMLConfig::DrainSeconds, 30, 0, 3600},
    {"ReloadGraceSeconds", &XMLConfig::ReloadGraceSeconds, 60, 0, 3600},
};

const Element* elementNamed(std::string_view local) {
  for (const Element& element : kElements) {
    if (element.name == local) return &element;
  }
  return nullptr;
}

const Element& elementOf(const Member& member) {
  for (const Element& element : kElements) {
    if (element.member == member) return element;
  }
  std::abort();  // every member of XMLConfig has its row
}

std::int64_t inRangeOr(const Element& element, std::optional<std::int64_t> value) {
  const std::int64_t fallback = std::get<std::int64_t>(element.fallback);
  return value && *value >= element.low && *value <= element.high ? *value : fallback;
}

struct Reader {
  Reader(XML_Parser p, XMLConfig& c) : parser(p), config(c) {}

  XML_Parser parser;
  XMLConfig& config;
  int depth = 0;
  const Element* field = nullptr;        // the current child, when it is a setting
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
    if (field == nullptr) return true;
    return std::visit([this](auto member) { return store(config.*member, text); }, field->member);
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
    reader.field = elementNamed(local);
    reader.fieldStart = reader.here();
    reader.text.clear();
  }
}

void XMLCALL onText(void* data, const XML_Char* s, int len) {
  auto& reader = *static_cast<Reader*>(data);
  if (reader.depth == 2 && reader.field != nullptr) reader.text.append(s, len);
}

void XMLCALL onEnd(void* data, const XML_Char* name) {
  auto& reader = *static_cast<Reader*>(data);
  if (reader.depth == 2) {
    if (!reader.take()) {
      return reader.stop(reader.fieldStart, std::string(splitName(name).second) +
                                                " is not a decimal integer of 64 bits");
    }
    reader.field = nullptr;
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
  return {errno != 0 ? errno : EIO, std::generic_category()};
}

}  // namespace

XMLConfig::XMLConfig() {
  for (const Element& element : kElements) {
    std::visit(
        [this, &element](auto member) {
          using Value = std::remove_reference_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<Value, std::string>) {
            this->*member = std::get<std::string_view>(element.fallback);
          } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            this->*member = std::get<std::int64_t>(element.fallback);
          }
        },
        element.member);
  }
}

std::int64_t runtimeValue(const XMLConfig& config, std::int64_t XMLConfig::*element) {
  return inRangeOr(elementOf(element), config.*element);
}

std::int64_t runtimeValue(const XMLConfig& config,
                          std::optional<std::int64_t> XMLConfig::*element) {
  return inRangeOr(elementOf(element), config.*element);
}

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
  const int fd = ::open(file.c_str(), O_RDONLY | ownFileFlags());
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
  if (error != 0) return SettingsError{0, 0, std::generic_category().message(error)};
  return parseSettings(document, config);
}

std::string renderSettings(const XMLConfig& config) {
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ZorvelGateway>\n";
  for (const Element& element : kElements) {
    const auto value =
        std::visit([&config](auto member) { return rendered(config.*member); }, element.member);
    if (value) appendElement(out, element.name, *value);
  }
  out += "</ZorvelGateway>";
  return out;
}

std::error_code writeSettings(const std::string& file, const XMLConfig& config) {
  const std::string text = renderSettings(config);
  std::error_code resolveError;
  const fs::path resolved = fs::canonical(file, resolveError);
  const std::string target = resolveError ? file : resolved.generic_string();
  const std::string temp = target + ".tmp";
  // One left behind by a crash would make the exclusive create fail for good.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return lastError();
  // Exclusive and without following a link, so that the password goes into a file of our own,
  // which nobody else can read from its first byte on.
  errno = 0;
  const int fd = openPrivateFile(temp, true);
  if (fd < 0) return lastError();
  keepOwner(fd, target);
  std::error_code error;
  if (!writeAll(fd, text) || !syncFile(fd)) error = lastError();
  if (::close(fd) != 0 && !error) error = lastError();
  if (!error && !replaceFile(temp, target)) error = lastError();
  if (error) {
    ::unlink(temp.c_str());
    return error;
  }
  // Makes the rename itself durable; a failure leaves the new file in place all the same.
  const fs::path dir = fs::path(target).parent_path();
  syncDirectory(dir.empty() ? "." : dir.string());
  return {};
}

}  // namespace zgw
