#pragma once

#include <asio/ip/address.hpp>

namespace zgw {

/// True when `address` is public, so the control listener refuses it. Private are loopback
/// (127.0.0.0/8, ::1), link-local multicast (224.0.0.0/24, ffX2::/16), link-local unicast
/// (169.254.0.0/16, fe80::/10) and 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16. An IPv4-mapped
/// IPv6 address is judged by its IPv4 form; every other IPv6 address is public.
bool IsPublicIP(const asio::ip::address& address);

}  // namespace zgw
