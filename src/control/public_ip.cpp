/*
 * Tests fixed prefixes on the address bytes, which are in network order; whatever matches none of
 * them counts as public.
 */
#include "control/public_ip.h"

namespace zgw {
namespace {

bool isPublicV4(const asio::ip::address_v4& address) {
  const auto b = address.to_bytes();
  if (b[0] == 127) return false;                            // loopback
  if (b[0] == 224 && b[1] == 0 && b[2] == 0) return false;  // link-local multicast
  if (b[0] == 169 && b[1] == 254) return false;             // link-local unicast
  if (b[0] == 10) return false;                             // private networks
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

bool isPublicV6(const asio::ip::address_v6& address) {
  if (address.is_v4_mapped())
    return isPublicV4(asio::ip::make_address_v4(asio::ip::v4_mapped, address));
  const auto b = address.to_bytes();
  if (address.is_loopback()) return false;
  // ff02::/16 whatever the flags nibble holds.
  if (b[0] == 0xff && (b[1] & 0x0f) == 0x02) return false;
  // The mask keeps the two bits that complete the /10, so fe80 to febf match and fec0 does not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;
  return true;
}

}  // namespace

bool IsPublicIP(const asio::ip::address& address) {
  return address.is_v4() ? isPublicV4(address.to_v4()) : isPublicV6(address.to_v6());
}

}  // namespace zgw
