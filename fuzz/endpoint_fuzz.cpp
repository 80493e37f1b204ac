// Any bytes as an endpoint text and as an IP address text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.h"
#include "net/endpoint.h"

namespace {

bool bracketed(std::string_view host) {
  return host.size() >= 2 && host.front() == '[' && host.back() == ']';
}

// The split keeps every byte but one pair of brackets, and joining gives back the same parts.
void checkSplit(std::string_view text) {
  const auto split = zgw::splitEndpoint(text);
  ZGW_FUZZ_REQUIRE(split.has_value() == (text.find(':') != std::string_view::npos));
  if (!split) return;
  ZGW_FUZZ_REQUIRE(split->port.find(':') == std::string::npos);
  const std::string plain = split->host + ":" + split->port;
  ZGW_FUZZ_REQUIRE(text == plain || text == "[" + split->host + "]:" + split->port);
  // A host that is itself in brackets loses them on the way back; nothing else may change.
  if (bracketed(split->host)) return;
  const auto again = zgw::splitEndpoint(zgw::joinHostPort(split->host, split->port));
  ZGW_FUZZ_REQUIRE(again && again->host == split->host && again->port == split->port);
}

bool lowerHexOrColon(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == ':';
}

// Lower-case hexadecimal; only an IPv4-compatible address (the 96 high bits zero) may end in the
// dotted form, as the mixed notation for embedded IPv4 allows.
bool ipv6Form(const asio::ip::address_v6& v6, std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::all_of(text.begin(), text.end(), lowerHexOrColon);
  const auto bytes = v6.to_bytes();
  const bool compatible =
      std::all_of(bytes.begin(), bytes.begin() + 12, [](unsigned char b) { return b == 0; });
  const asio::ip::address_v4 low({bytes[12], bytes[13], bytes[14], bytes[15]});
  return compatible && text == "::" + low.to_string();
}

// The client IP text names the same address (zone and IPv4 mapping aside), has one form per
// address and is in the RFC 5952 form for IPv6.
void checkIpText(const asio::ip::address& address) {
  const std::string text = zgw::clientIpText(address);
  std::error_code ec;
  const asio::ip::address back = asio::ip::make_address(text, ec);
  ZGW_FUZZ_REQUIRE(!ec);
  ZGW_FUZZ_REQUIRE(zgw::clientIpText(back) == text);
  if (address.is_v4()) {
    ZGW_FUZZ_REQUIRE(back == address);
    return;
  }
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    ZGW_FUZZ_REQUIRE(back == asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)));
    return;
  }
  ZGW_FUZZ_REQUIRE(back.is_v6() && back.to_v6().to_bytes() == v6.to_bytes());
  ZGW_FUZZ_REQUIRE(back.to_v6().scope_id() == 0);
  ZGW_FUZZ_REQUIRE(ipv6Form(v6, text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkSplit(text);
  std::error_code ec;
  const asio::ip::address address = asio::ip::make_address(std::string(text), ec);
  if (!ec) checkIpText(address);
  return 0;
}
