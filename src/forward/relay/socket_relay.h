#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <system_error>
#include <utility>

#include "forward/relay/direction.h"
#include "forward/traffic.h"

namespace zgw {

/// What the two relays on sockets (epoll, portable) share: its two sockets and tally, the end, and
/// the count of pending handlers that keeps it alive. `Relay` derives from `RelayCore<Relay>`; it
/// is created with new and frees itself with the last of its handlers. One executor runs all of
/// them (see `startRelay`).
template <class Relay>
class RelayCore {
 public:
  RelayCore(asio::ip::tcp::socket client, asio::ip::tcp::socket backend,
            std::unique_ptr<RelayTally> tally)
      : client_(std::move(client)), backend_(std::move(backend)), tally_(std::move(tally)) {}

 protected:
  // Each pending handler owns a share of the relay, so that the relay also goes with handlers an
  // io_context destroys unrun at shutdown. One executor runs them all: a plain count will do.
  class Hold {
   public:
    explicit Hold(RelayCore* core) : core_(core) { ++core_->holds_; }
    Hold(Hold&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (core_ && --core_->holds_ == 0) static_cast<Relay*>(core_)->released();
    }

   private:
    RelayCore* core_;
  };

  // One direction, from one of the relay's sockets to the other.
  struct SocketFlow : Direction {
    SocketFlow(asio::ip::tcp::socket& source, asio::ip::tcp::socket& sink)
        : from(source), to(sink) {}
    asio::ip::tcp::socket& from;
    asio::ip::tcp::socket& to;
  };

  // The last handler has let go. A relay that freezes hides this.
  void released() { delete static_cast<Relay*>(this); }

  // Reads into `d`'s space, then goes on with `next`; an error there ends the relay. While the
  // relay freezes, what was read stays held.
  template <class Flow>
  void read(Flow& d, void (Relay::*next)(Flow&)) {
    d.from.async_read_some(d.space(),
                           [this, &d, next, hold = Hold(this)](std::error_code ec, std::size_t n) {
                             if (freezing_) {
                               if (!ec) d.read(d.space(), n);
                               return;
                             }
                             if (ec || ended_) return finish(sideOf(d.from));
                             d.read(d.space(), n);
                             (static_cast<Relay*>(this)->*next)(d);
                           });
  }

  ClosedBy sideOf(const asio::ip::tcp::socket& socket) const {
    return &socket == &client_ ? ClosedBy::client : ClosedBy::backend;
  }

  // Bytes written to `to`.
  void count(const asio::ip::tcp::socket& to, std::size_t n) {
    if (&to == &backend_) {
      tally_->addUp(n);
    } else {
      tally_->addDown(n);
    }
  }

  // The first direction to end closes both sockets, the backend first; the other one's pending
  // operation then fails, and its handler lets go of the relay. `by` is whose end that was.
  void finish(ClosedBy by) {
    if (ended_) return;
    ended_ = true;
    std::error_code ignored;
    backend_.close(ignored);
    client_.close(ignored);
    tally_->close(by);
  }

  asio::ip::tcp::socket client_;
  asio::ip::tcp::socket backend_;
  const std::unique_ptr<RelayTally> tally_;
  bool ended_ = false;
  bool freezing_ = false;

 private:
  int holds_ = 0;
};

}  // namespace zgw
