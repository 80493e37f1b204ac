#pragma once

#include <asio/execution_context.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "forward/registry.h"
#include "forward/traffic.h"

namespace zgw {

class IoPool;
class Pipe;
class Direction;
class LiveRelays;

/// One direction of a frozen relay: the bytes read and not yet written, first those held in
/// user space, then those a pipe holds.
struct FrozenFlow {
  std::string unsent;
  int pipeRead = -1;  ///< with `pipeWrite`, the pipe when it holds bytes
  int pipeWrite = -1;
  std::size_t piped = 0;
};

/// A relay stopped between two operations, with everything it holds, so that another process
/// (or this one, when that fails) can serve it on: its two sockets, its bytes in flight, its
/// counts and its session for the close record.
struct FrozenRelay {
  int client = -1;
  int backend = -1;
  std::string listenAddress;
  std::string backendAddress;
  std::uint64_t bytesUp = 0;
  std::uint64_t bytesDown = 0;
  std::int64_t session = -1;  ///< the session number; -1 for a relay without a session line
  std::string protocol;       ///< of the session
  std::string sessionClient;
  std::chrono::milliseconds age{0};  ///< of the session
  FrozenFlow up;
  FrozenFlow down;

  /// Its descriptors: client, backend, then each held pipe's two ends, up first.
  std::vector<int> fds() const;
  /// Closes every descriptor it holds.
  void close();
};

/// The address socket `fd` is connected to; none when it is not (any more).
std::optional<asio::ip::tcp::endpoint> peerOf(int fd);

/// `d`'s bytes in flight, `pipe`'s included; the pipe's descriptors pass to the result.
FrozenFlow freezeFlow(const Direction& d, Pipe& pipe);
/// Puts `f`'s bytes back into `d` and `pipe`; false when the bytes need a copy buffer and none
/// is to be had.
bool thawFlow(FrozenFlow& f, Direction& d, Pipe& pipe);
/// The frozen relay of `client` and `backend` with the bytes in flight of its two directions
/// and the figures of `tally` (`freezeTally`).
FrozenRelay freezeRelay(RelayTally& tally, int client, int backend, const Direction& up,
                        Pipe& upPipe, const Direction& down, Pipe& downPipe);
/// A frozen relay's figures from `tally`, which leaves the books without adding them to this
/// process's totals: they go on with the relay.
FrozenRelay freezeTally(RelayTally& tally);
/// The tally of a thawed relay, with its figures so far; on the calling thread.
std::unique_ptr<RelayTally> thawTally(const FrozenRelay& relay);

class FreezeRun;

/// A relay that can be frozen: it is listed with its execution context from construction to
/// destruction. Only relays on a context with one thread are frozen. Not polymorphic: the relay
/// is not whole while it is listed and unlisted.
class Freezable {
 public:
  /// On the relay's thread: stops moving bytes once every pending operation has come back, and
  /// reports to the run either the frozen relay (whose descriptors it no longer closes) or that it
  /// stays here (it has ended, or is still dialling).
  using Freeze = void (*)(Freezable& relay, const std::shared_ptr<FreezeRun>& run);

  Freezable(const Freezable&) = delete;
  Freezable& operator=(const Freezable&) = delete;

 protected:
  Freezable(asio::execution_context& context, Freeze freeze);
  ~Freezable();

 private:
  friend class LiveRelays;
  struct Hook {
    Hook* prev = nullptr;
    Hook* next = nullptr;
    Freezable* relay;
    Freeze freeze;
  };
  const asio::execution_context* context_;
  Hook hook_;
};

/// One freeze of every relay of a pool, which the relays report to from their threads.
class FreezeRun {
 public:
  FreezeRun(Registry& registry, IoPool& pool) : registry_(registry), pool_(pool) {}
  void frozen(FrozenRelay relay);
  void stays();

 private:
  friend std::optional<std::vector<FrozenRelay>> freezeRelays(Registry&, IoPool&,
                                                              std::chrono::milliseconds);
  Registry& registry_;
  IoPool& pool_;
  std::mutex lock_;  // guards everything below
  std::condition_variable changed_;
  std::size_t contextsLeft_ = 0;
  std::size_t expected_ = 0;
  std::size_t reported_ = 0;
  std::vector<FrozenRelay> frozen_;
  bool abandoned_ = false;
};

/// Freezes every relay on the contexts of `pool` (not from one of its threads): gives them all,
/// while those that stay go on here. None when some did not report within `limit`: each relay
/// then goes on here, frozen or not.
std::optional<std::vector<FrozenRelay>> freezeRelays(Registry& registry, IoPool& pool,
                                                     std::chrono::milliseconds limit);

/// Serves `relays` on the contexts of `pool` in turn.
void thawRelays(Registry& registry, IoPool& pool, std::vector<FrozenRelay> relays);

/// Serves `relay` on in the settled path's engine; on `context`'s thread. Defined by the seam.
void thawRelay(Registry& registry, asio::io_context& context, FrozenRelay relay);

/// Whether the settled path can freeze its relays (io_uring and epoll can). Defined by the seam.
bool relaysFreeze();

}  // namespace zgw
