// Any bytes as settings.xml: what the reader keeps, the writer writes back unchanged, and what
// the writer writes reads without an error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "gateway/settings.h"

namespace {

bool sameValues(const zgw::XMLConfig& a, const zgw::XMLConfig& b) {
  return a.Password == b.Password && a.ListenerPort == b.ListenerPort &&
         a.ListenerAddress == b.ListenerAddress && a.LogFilePath == b.LogFilePath &&
         a.FailoverTimer == b.FailoverTimer && a.ListenerTimeout == b.ListenerTimeout &&
         a.CompressOldLog == b.CompressOldLog;
}

// Differs from `c` in every value, so that a value the reader leaves alone shows.
zgw::XMLConfig differentFrom(const zgw::XMLConfig& c) {
  zgw::XMLConfig out;
  out.Password = c.Password + "x";
  out.ListenerPort = c.ListenerPort + "x";
  out.ListenerAddress = c.ListenerAddress + "x";
  out.LogFilePath = c.LogFilePath + "x";
  out.FailoverTimer = ~c.FailoverTimer;
  out.ListenerTimeout = ~c.ListenerTimeout;
  out.CompressOldLog = ~c.CompressOldLog;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zgw::XMLConfig read;
  const auto error =
      zgw::parseSettings(std::string_view(reinterpret_cast<const char*>(data), size), read);
  // An error has a position, since only a file that cannot be read lacks one.
  ZGW_FUZZ_REQUIRE(!error || (error->line > 0 && error->column > 0 && !error->reason.empty()));

  // The gateway rewrites the file at every start: the next start must read the same values.
  const std::string written = zgw::renderSettings(read);
  zgw::XMLConfig reread = differentFrom(read);
  ZGW_FUZZ_REQUIRE(!zgw::parseSettings(written, reread));
  ZGW_FUZZ_REQUIRE(sameValues(read, reread));
  ZGW_FUZZ_REQUIRE(reread.XMLName.Space.empty() && reread.XMLName.Local == "ZorvelGateway");
  ZGW_FUZZ_REQUIRE(zgw::renderSettings(reread) == written);
  return 0;
}
