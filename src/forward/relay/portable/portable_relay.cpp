#include "forward/relay/portable/portable_relay.h"

#include <asio/write.hpp>
#include <utility>

#include "forward/relay/socket_relay.h"

namespace zgw {
namespace {

using asio::ip::tcp;

// Both directions of one relayed connection. An idle relay holds its two sockets and two pending
// reads into small inline buffers; a read that fills its buffer means more is queued, and the
// direction then reads into a bulk buffer of its own until a read comes back short again.
class PortableRelay final : public RelayCore<PortableRelay> {
 public:
  using RelayCore::RelayCore;

  void start() {
    read(up_);
    read(down_);
  }

 private:
  using Flow = SocketFlow;

  void read(Flow& d) { RelayCore::read(d, &PortableRelay::write); }

  void write(Flow& d) {
    asio::async_write(d.to, d.unsent(),
                      [this, &d, hold = Hold(this)](std::error_code ec, std::size_t sent) {
                        // What went out counts even when the other direction ended meanwhile.
                        count(d.to, sent);
                        if (ended_) return;
                        if (ec) return finish(sideOf(d.to));
                        d.settle();
                        read(d);
                      });
  }

  Flow up_{client_, backend_};
  Flow down_{backend_, client_};
};

}  // namespace

void startPortableRelay(tcp::socket client, tcp::socket backend,
                        std::unique_ptr<RelayTally> tally) {
  (new PortableRelay(std::move(client), std::move(backend), std::move(tally)))->start();
}

}  // namespace zgw
