#include "forward/relay/portable/portable_relay.h"

#include <array>
#include <asio/write.hpp>
#include <utility>

#include "forward/relay/copy_buffer.h"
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
  static constexpr std::size_t kInline = 256;

  struct Direction {
    Direction(tcp::socket& source, tcp::socket& sink) : from(source), to(sink) {}
    tcp::socket& from;
    tcp::socket& to;
    std::array<char, kInline> first;
    CopyBuffer lent;  // during a burst only
    asio::mutable_buffer buffer() {
      return lent ? asio::buffer(lent.get(), kCopyBufferSize) : asio::buffer(first);
    }
  };

  void read(Direction& d) {
    d.from.async_read_some(d.buffer(),
                           [this, &d, hold = Hold(this)](std::error_code ec, std::size_t n) {
                             if (ec || ended_) return finish(sideOf(d.from));
                             write(d, n);
                           });
  }

  void write(Direction& d, std::size_t n) {
    const bool burst = n == d.buffer().size();
    asio::async_write(d.to, asio::buffer(d.buffer().data(), n),
                      [this, &d, burst, hold = Hold(this)](std::error_code ec, std::size_t sent) {
                        // What went out counts even when the other direction ended meanwhile.
                        count(d.to, sent);
                        if (ended_) return;
                        if (ec) return finish(sideOf(d.to));
                        // Short of memory, the burst goes on through the inline buffer.
                        if (burst && !d.lent) d.lent = lendBuffer();
                        if (!burst && d.lent) giveBack(std::move(d.lent));
                        read(d);
                      });
  }

  Direction up_{client_, backend_};
  Direction down_{backend_, client_};
};

}  // namespace

void startPortableRelay(tcp::socket client, tcp::socket backend,
                        std::unique_ptr<RelayTally> tally) {
  (new PortableRelay(std::move(client), std::move(backend), std::move(tally)))->start();
}

}  // namespace zgw
