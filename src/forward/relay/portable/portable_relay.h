#pragma once

#include <asio/ip/tcp.hpp>
#include <memory>

#include "forward/traffic.h"

namespace zgw {

/// `startRelay` on Asio's completion operations alone: a read, then a write of what it brought,
/// per direction.
void startPortableRelay(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
                        std::unique_ptr<RelayTally> tally);

}  // namespace zgw
