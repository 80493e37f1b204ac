#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "backend_peer.h"
#include "gateway_process.h"

namespace zgw::load {

/// A gateway process in a temporary program directory with one logged-in control connection,
/// configured the way a backend server does it. The process is killed on destruction.
class GatewayRig {
 public:
  explicit GatewayRig(test::GatewayOptions options = {});

  pid_t pid() const { return process_.pid(); }
  test::GatewayProcess& process() { return process_; }
  test::BackendPeer& control() { return *control_; }

  /// Registers `backends` (each "host:port") for a new listener on 127.0.0.1 with `protocol`
  /// and waits until it listens; returns its port.
  unsigned short addRule(int protocol, const std::vector<std::string>& backends);
  /// KEEP, so that a control connection idle for minutes is not timed out.
  void keepAlive();

 private:
  test::GatewayProcess process_;
  std::unique_ptr<test::BackendPeer> control_;
};

}  // namespace zgw::load
