#include "gateway/metrics.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "control/control_state.h"
#include "forward/registry.h"
#include "log_capture.h"
#include "net/listen.h"

namespace zgw {
namespace {

class MetricsText : public ::testing::Test {
 protected:
  /// Registers a listener on 127.0.0.1 under `address` with a ring of `backends`.
  void open(const std::string& address, std::initializer_list<std::string> backends) {
    asio::ip::tcp::acceptor acceptor(asio::make_strand(ioc_));
    ASSERT_FALSE(listenOn(acceptor, "127.0.0.1:0"));
    auto ring = Consistent::New();
    for (const auto& backend : backends) ring->Add(backend);
    ASSERT_TRUE(registry_.AddProxy(
        address, std::make_shared<proxyListener>(std::move(acceptor), std::move(ring))));
  }

  std::string render() const { return renderMetrics(registry_, counts_, 0, gatewayLogger()); }

  test::LogCapture log_;
  asio::io_context ioc_;
  Registry registry_;
  ControlCounts counts_;
};

// Each listen address shows how many backends serve it, and each withdrawn backend whose rule
// stays shows under its address, also once the address has none left.
TEST_F(MetricsText, ListenAddressesShowTheirBackendsAndWhichAreWithdrawn) {
  open("127.0.0.1:2121", {"10.0.0.1:21", "10.0.0.2:21"});
  open(":2122", {"10.0.0.3:21"});
  ASSERT_TRUE(registry_.withdraw("127.0.0.1:2121", "10.0.0.2:21"));
  ASSERT_TRUE(registry_.withdraw(":2122", "10.0.0.3:21"));

  const std::string text = render();
  for (const char* line : {
           "# TYPE zorvel_gateway_listen_backends gauge\n",
           "zorvel_gateway_listen_backends{listen=\"127.0.0.1:2121\"} 1\n",
           "zorvel_gateway_listen_backends{listen=\":2122\"} 0\n",
           "# TYPE zorvel_gateway_backend_withdrawn gauge\n",
           "zorvel_gateway_backend_withdrawn{listen=\"127.0.0.1:2121\",backend=\"10.0.0.2:21\"} "
           "1\n",
           "zorvel_gateway_backend_withdrawn{listen=\":2122\",backend=\"10.0.0.3:21\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("backend=\"10.0.0.1:21\""), std::string::npos) << text;

  // The rule of the last one goes: its address goes with it.
  EXPECT_FALSE(registry_.DelProxy(":2122", "10.0.0.3:21"));
  EXPECT_EQ(render().find(":2122"), std::string::npos);
}

}  // namespace
}  // namespace zgw
