/*
 * Starts a gateway process, logs one control connection in to it and turns lists of backends into
 * rules by ADDP commands. The constructor finishes the login, so addRule and keepAlive can use the
 * connection at once. addRule waits for a log line after each reply, so a rule has taken effect
 * before the next one is sent.
 */
#include "gateway_rig.h"

#include <stdexcept>
#include <thread>

namespace zgw::load {

using namespace std::chrono_literals;

GatewayRig::GatewayRig(test::GatewayOptions options) : process_(std::move(options)) {
  process_.start();
  const auto deadline = test::within(10s);
  // The control port opens a moment after the process starts.
  while (!control_) {
    try {
      control_ = std::make_unique<test::BackendPeer>(
          test::BackendPeer::Options{.controlPort = process_.controlPort(),
                                     .password = std::string(test::GatewayProcess::kPassword)},
          test::within(2s));
    } catch (const std::exception&) {
      // Once the 10 s are over, the last connection error reaches the caller unchanged.
      if (std::chrono::steady_clock::now() >= deadline) throw;
      std::this_thread::sleep_for(50ms);
    }
  }
  control_->login(test::within(10s));
}

unsigned short GatewayRig::addRule(int protocol, const std::vector<std::string>& backends) {
  const unsigned short port = test::freePort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  for (const auto& backend : backends) {
    const auto colon = backend.rfind(':');
    const std::string reply = control_->command(
        "ADDP " + backend.substr(0, colon) + "," + backend.substr(colon + 1) + ",127.0.0.1," +
            std::to_string(port) + "," + std::to_string(protocol) + ",0",
        test::within(5s));
    if (reply != "OK") throw std::runtime_error("ADDP answered " + reply);
    // The first rule opens the listener; the others join it once it is registered.
    const std::string done = &backend == &backends.front()
                                 ? "Started listening on the address " + listen
                                 : "Added ZorvelFTP host:" + backend;
    if (!process_.waitForLog(done, 10s)) throw std::runtime_error("no log line: " + done);
  }
  return port;
}

void GatewayRig::keepAlive() {
  control_->command("KEEP", test::within(5s));
}

}  // namespace zgw::load
