// The client-address preamble of any peer address, and `Pad` of any bytes to any size.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

#include "forward/relay/dial.h"
#include "fuzz_check.h"
#include "net/endpoint.h"

namespace {

constexpr std::size_t kPreambleSize = 16;

void checkPad(std::string_view bytes, std::size_t size) {
  const std::string out = zgw::Pad(bytes, size);
  if (bytes.size() + 1 > size) {
    ZGW_FUZZ_REQUIRE(out.empty());
    return;
  }
  ZGW_FUZZ_REQUIRE(out.size() == size);
  ZGW_FUZZ_REQUIRE(out.compare(0, bytes.size(), bytes) == 0);
  ZGW_FUZZ_REQUIRE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(bytes.size()), out.end(),
                               [](char c) { return c == '\0'; }));
}

asio::ip::address peerAddress(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) {
    return asio::ip::address_v4(in.ConsumeIntegral<std::uint32_t>());
  }
  asio::ip::address_v6::bytes_type bytes{};
  for (auto& b : bytes) b = in.ConsumeIntegral<unsigned char>();
  return asio::ip::address_v6(bytes, in.ConsumeIntegral<std::uint32_t>());
}

// What the relay sends first: the client IP text, zero bytes up to 16, and the text alone names
// the peer; or nothing at all when the text does not fit.
void checkPreamble(const asio::ip::address& peer) {
  const std::string text = zgw::clientIpText(peer);
  const std::string preamble = zgw::Pad(text, kPreambleSize);
  if (text.size() >= kPreambleSize) {
    ZGW_FUZZ_REQUIRE(preamble.empty());
    return;
  }
  ZGW_FUZZ_REQUIRE(preamble.size() == kPreambleSize);
  std::error_code ec;
  const asio::ip::address named = asio::ip::make_address(preamble.c_str(), ec);
  ZGW_FUZZ_REQUIRE(!ec);
  ZGW_FUZZ_REQUIRE(zgw::clientIpText(named) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  checkPreamble(peerAddress(in));
  const std::size_t padTo = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  checkPad(in.ConsumeRemainingBytesAsString(), padTo);
  return 0;
}
