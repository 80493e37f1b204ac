#include "forward/relay/portable/portable_relay.h"

#include <asio/write.hpp>
#include <utility>

#include "forward/relay/direction.h"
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
  struct Flow : Direction {
    Flow(tcp::socket& source, tcp::socket& sink) : from(source), to(sink) {}
    tcp::socket& from;
    tcp::socket& to;
  };

  void read(Flow& d) {
    d.from.async_read_some(d.space(),
                           [this, &d, hold = Hold(this)](std::error_code ec, std::size_t n) {
                             if (ec || ended_) return finish(sideOf(d.from));
                             d.read(d.space(), n);
                             write(d);
                           });
  }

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
