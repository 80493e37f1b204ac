#include "control/public_ip.h"

#include <gtest/gtest.h>

namespace zgw {
namespace {

TEST(IsPublicIP, AcceptsPrivateLoopbackAndLinkLocalOnly) {
  struct Case {
    const char* address;
    bool isPublic;
  };
  for (const Case& c : {
           Case{"10.1.2.3", false},
           Case{"172.16.0.1", false},
           Case{"172.31.255.255", false},
           Case{"192.168.0.9", false},
           Case{"127.0.0.1", false},
           Case{"127.255.0.1", false},
           Case{"169.254.1.1", false},
           Case{"224.0.0.251", false},
           Case{"::1", false},
           Case{"fe80::1", false},
           Case{"febf::1", false},
           Case{"ff02::1", false},
           Case{"ff12::1", false},
           Case{"::ffff:10.0.0.1", false},
           Case{"::ffff:127.0.0.1", false},
           Case{"172.15.0.1", true},
           Case{"172.32.0.1", true},
           Case{"192.169.0.1", true},
           Case{"8.8.8.8", true},
           Case{"100.64.0.1", true},
           Case{"224.0.1.1", true},
           Case{"0.0.0.0", true},
           Case{"fd00::1", true},
           Case{"fec0::1", true},
           Case{"ff05::1", true},
           Case{"::", true},
           Case{"::ffff:8.8.8.8", true},
           Case{"2001:db8::1", true},
       }) {
    EXPECT_EQ(IsPublicIP(asio::ip::make_address(c.address)), c.isPublic) << c.address;
  }
}

}  // namespace
}  // namespace zgw
