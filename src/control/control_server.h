#pragma once

#include <asio/awaitable.hpp>

#include "forward/registry.h"

namespace zgw {

/// The control listener task: makes sure the certificate pair exists in the program directory,
/// listens with TLS on `controlAddress` and starts one `handleControlConn` per accepted private
/// peer. Ends the whole process (exit status 0, last line stored) when the pair cannot be loaded
/// or the port cannot be opened. Spawn it with `r`.
asio::awaitable<void> ControlServer(Registry& registry);

}  // namespace zgw
