/*
 * Checks how endpoint texts are split, how addresses are written, and how listenOn opens an
 * acceptor from such a text. The listener tests use real sockets, with port 0 so that the system
 * picks a free one. A listenOn result that tests true means failure.
 */
#include "net/endpoint.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "net/listen.h"

namespace zgw {
namespace {

TEST(SplitEndpoint, SplitsAtTheLastColon) {
  struct Case {
    std::string_view text;
    std::string host, port;
  };
  // Brackets are stripped from the host, an unbracketed IPv6 text still splits at its last colon,
  // and an empty host or port is accepted.
  for (const Case& c :
       {Case{"127.0.0.1:21", "127.0.0.1", "21"}, Case{":7466", "", "7466"},
        Case{"[::1]:2121", "::1", "2121"}, Case{"::1:21", "::1", "21"},
        Case{"All IPv4 addresses:2121", "All IPv4 addresses", "2121"}, Case{"host:", "host", ""}}) {
    const auto got = splitEndpoint(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->host, c.host) << c.text;
    EXPECT_EQ(got->port, c.port) << c.text;
  }
  EXPECT_FALSE(splitEndpoint("2121"));
}

TEST(ClientIpText, DottedForIpv4AndMappedRfc5952ForIpv6) {
  struct Case {
    std::string address, want;
  };
  // Of two equally long zero runs the first is shortened, a single zero group is written out,
  // letters become lower case and the scope after % is dropped.
  for (const Case& c :
       {Case{"127.0.0.10", "127.0.0.10"}, Case{"::ffff:10.0.0.1", "10.0.0.1"}, Case{"::1", "::1"},
        Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        Case{"2001:DB8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"}, Case{"fe80::1%1", "fe80::1"}}) {
    EXPECT_EQ(clientIpText(asio::ip::make_address(c.address)), c.want) << c.address;
  }
}

TEST(AddressText, BracketsIpv6AndUnmapsIpv4) {
  using asio::ip::make_address;
  EXPECT_EQ(addressText({make_address("10.0.0.5"), 21}), "10.0.0.5:21");
  EXPECT_EQ(addressText({make_address("::1"), 7466}), "[::1]:7466");
  EXPECT_EQ(addressText({make_address("::ffff:192.0.2.1"), 80}), "192.0.2.1:80");
}

TEST(ListenOn, EmptyHostIsDualStackAndBadTextsFail) {
  asio::io_context ioc;
  asio::ip::tcp::acceptor any(ioc);
  ASSERT_FALSE(listenOn(any, ":0"));
  const auto port = any.local_endpoint().port();
  // An IPv4 client reaches the all-addresses socket.
  asio::ip::tcp::socket v4(ioc);
  // The kernel completes the connection into the listen queue, so connecting before accepting does
  // not block this single thread.
  v4.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::ip::tcp::socket accepted = any.accept();
  EXPECT_EQ(clientIpText(accepted.remote_endpoint().address()), "127.0.0.1");

  asio::ip::tcp::acceptor bad(ioc);
  EXPECT_TRUE(listenOn(bad, "2121"));
  // This text splits well, but its host is not an address, so the failure comes after the split.
  EXPECT_TRUE(listenOn(bad, "All IPv4 addresses:0"));
  EXPECT_FALSE(bad.is_open());
  asio::ip::tcp::acceptor busy(ioc);
  // The first acceptor still listens on this port, so a second listener must be refused.
  EXPECT_TRUE(listenOn(busy, ":" + std::to_string(port)));
}

// A floating address reaches a standby only when it becomes master: its listeners must open
// before that. The documentation ranges are on no interface of this machine.
TEST(ListenOn, AddressNotYetOnThisMachineListens) {
  asio::io_context ioc;
  for (const std::string_view text : {"192.0.2.1:0", "[2001:db8::1]:0"}) {
    asio::ip::tcp::acceptor floating(ioc);
    // An ordinary bind to an address that no interface has is refused, so success here depends on
    // listenOn allowing it for both families.
    EXPECT_FALSE(listenOn(floating, text)) << text;
    EXPECT_TRUE(floating.is_open()) << text;
  }
}

}  // namespace
}  // namespace zgw
