#pragma once

#include <cstdint>
#include <string>

#include "platform/service_control.h"

namespace zgw {

// `createPlatformMutex` on Linux binds a Unix socket under the name in the abstract namespace
// (machine-wide within the network namespace, freed when the process ends); a name in use gives
// `kErrorAlreadyExists`, another failure its errno.

/// The systemd unit that carries the service `name`: "Zorvel Gateway" is
/// "zorvel-gateway.service".
std::string unitName(const std::string& name);

/// The service manager on Linux: systemd over the system D-Bus. A missing bus fails
/// `openManager`; a unit that is not installed fails `openService`. The state of a unit is its
/// ActiveState, mapped onto running, stopped and the two pending states.
class SystemdManager final : public ServiceManagerApi {
 public:
  Handle openManager(std::uint32_t access) override;
  Handle openService(Handle manager, const std::string& name, std::uint32_t access) override;
  bool start(Handle service) override;
  bool queryStatus(Handle service, ServiceStatus& status) override;
  void close(Handle handle) override;
};

}  // namespace zgw
