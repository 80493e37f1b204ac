/*
 * Keeps a list of live relays for each execution context, turns a relay into a `FrozenRelay` and
 * back, and runs a freeze over a whole pool. `freezeRelays` posts a task to each context, which
 * asks the relays listed there to freeze; they answer through `frozen` or `stays`, at once or
 * later, while the caller waits for the counts to match. Past the limit the run is abandoned: what
 * was collected is thawed here, and a late answer thaws itself.
 */
#include "forward/relay/freeze.h"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <unordered_map>
#include <utility>

#include "forward/proxy_server.h"
#include "forward/relay/direction.h"
#include "forward/relay/splice_pipe.h"
#include "net/io_pool.h"

namespace zgw {

// The relays of every execution context, each context's listed apart. The lock is also for
// relays made or freed on a strand of a context with several threads; those are never frozen.
class LiveRelays {
 public:
  // Never destroyed: relays may still end while the process exits.
  static LiveRelays& all() {
    static LiveRelays* const relays = new LiveRelays;
    return *relays;
  }

  // Pushes at the front, so the head is the one hook whose `prev` is null; `remove` relies on
  // that.
  void add(const asio::execution_context* context, Freezable::Hook& hook) {
    std::lock_guard hold(lock_);
    Freezable::Hook*& head = heads_[context];
    hook.next = head;
    if (head != nullptr) head->prev = &hook;
    head = &hook;
  }

  // A hook without `prev` is the head, so the map must follow: to the next hook, or, for the last
  // one, by dropping the context's entry.
  void remove(const asio::execution_context* context, Freezable::Hook& hook) {
    std::lock_guard hold(lock_);
    if (hook.prev != nullptr) {
      hook.prev->next = hook.next;
    } else if (hook.next != nullptr) {
      heads_[context] = hook.next;
    } else {
      heads_.erase(context);
    }
    if (hook.next != nullptr) hook.next->prev = hook.prev;
  }

  // Gives a copy, as a freeze may delete its relay at once, whose destructor takes this lock and
  // unlinks the hook.
  std::vector<std::pair<Freezable*, Freezable::Freeze>> of(const asio::execution_context* context) {
    std::lock_guard hold(lock_);
    std::vector<std::pair<Freezable*, Freezable::Freeze>> out;
    const auto it = heads_.find(context);
    for (Freezable::Hook* h = it == heads_.end() ? nullptr : it->second; h != nullptr;
         h = h->next) {
      out.emplace_back(h->relay, h->freeze);
    }
    return out;
  }

 private:
  std::mutex lock_;
  std::unordered_map<const asio::execution_context*, Freezable::Hook*> heads_;
};

std::vector<int> FrozenRelay::fds() const {
  std::vector<int> out{client, backend};
  for (const FrozenFlow* f : {&up, &down}) {
    if (f->pipeRead >= 0) out.insert(out.end(), {f->pipeRead, f->pipeWrite});
  }
  return out;
}

void FrozenRelay::close() {
  for (const int fd : fds()) {
    if (fd >= 0) ::close(fd);
  }
  // With all of them at -1, a second call closes nothing.
  client = backend = up.pipeRead = up.pipeWrite = down.pipeRead = down.pipeWrite = -1;
}

std::optional<asio::ip::tcp::endpoint> peerOf(int fd) {
  asio::ip::tcp::endpoint at;
  socklen_t size = static_cast<socklen_t>(at.capacity());
  if (::getpeername(fd, at.data(), &size) != 0) return std::nullopt;
  at.resize(size);
  return at;
}

FrozenFlow freezeFlow(const Direction& d, Pipe& pipe) {
  FrozenFlow f;
  // Copied, since the direction's buffers go when the relay is deleted.
  f.unsent.assign(static_cast<const char*>(d.unsent().data()), d.unsent().size());
  f.piped = pipe.release(f.pipeRead, f.pipeWrite);
  // An empty pipe carries nothing worth a descriptor.
  if (f.piped == 0 && f.pipeRead >= 0) {
    ::close(std::exchange(f.pipeRead, -1));
    ::close(std::exchange(f.pipeWrite, -1));
  }
  return f;
}

bool thawFlow(FrozenFlow& f, Direction& d, Pipe& pipe) {
  // The pipe takes its descriptors before `hold` can fail, and `f` forgets them, so they have one
  // owner whatever the result.
  if (f.pipeRead >= 0) {
    pipe = Pipe::adopt(std::exchange(f.pipeRead, -1), std::exchange(f.pipeWrite, -1), f.piped);
  }
  return d.hold(f.unsent);
}

FrozenRelay freezeTally(RelayTally& tally) {
  tally.handOver();
  FrozenRelay r;
  r.listenAddress = tally.listenAddress();
  r.backendAddress = tally.backendAddress();
  r.bytesUp = tally.bytesUp();
  r.bytesDown = tally.bytesDown();
  if (const SessionInfo* s = tally.session()) {
    r.session = s->number;
    r.protocol = s->protocol;
    r.sessionClient = s->client;
    // Carried as a duration, which `thawTally` subtracts from its own clock: a session begun 90 s
    // before the freeze has age 90000 ms and starts again at now - 90 s, so time spent frozen is
    // not counted.
    r.age = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  s->start);
  }
  return r;
}

FrozenRelay freezeRelay(RelayTally& tally, int client, int backend, const Direction& up,
                        Pipe& upPipe, const Direction& down, Pipe& downPipe) {
  FrozenRelay frozen = freezeTally(tally);
  // The numbers are copied, not duplicated: the caller must let go of both sockets without closing
  // them.
  frozen.client = client;
  frozen.backend = backend;
  frozen.up = freezeFlow(up, upPipe);
  frozen.down = freezeFlow(down, downPipe);
  return frozen;
}

std::unique_ptr<RelayTally> thawTally(const FrozenRelay& relay) {
  std::unique_ptr<const SessionInfo> session;
  if (relay.session >= 0) {
    // Finds the table's own entry by its text, so that the session does not point into `relay`'s
    // string; a name not in the table becomes the first entry.
    const char* protocol = protocolNames[0];
    for (const char* name : protocolNames) {
      if (relay.protocol == name) protocol = name;
    }
    session = std::make_unique<const SessionInfo>(
        SessionInfo{relay.session, protocol, relay.sessionClient,
                    std::chrono::steady_clock::now() - relay.age});
  }
  auto tally =
      std::make_unique<RelayTally>(relay.listenAddress, relay.backendAddress, std::move(session));
  tally->addUp(relay.bytesUp);
  tally->addDown(relay.bytesDown);
  return tally;
}

Freezable::Freezable(asio::execution_context& context, Freeze freeze)
    : context_(&context), hook_{nullptr, nullptr, this, freeze} {
  // The list keeps the address of `hook_`, which is why a relay cannot be copied.
  LiveRelays::all().add(context_, hook_);
}

Freezable::~Freezable() {
  LiveRelays::all().remove(context_, hook_);
}

void FreezeRun::frozen(FrozenRelay relay) {
  // `abandoned_` is read under the lock that guards `frozen_`: a relay is either stored before the
  // caller collects them or sees the flag, so none is lost in between.
  std::unique_lock hold(lock_);
  ++reported_;
  if (abandoned_) {
    // The hand-over was given up: the relay goes on here.
    hold.unlock();
    asio::io_context& context = pool_.next();
    // Captures the registry itself rather than the run, which may be gone by the time this is
    // handled.
    asio::post(context, [&registry = registry_, &context, r = std::move(relay)]() mutable {
      thawRelay(registry, context, std::move(r));
    });
    return;
  }
  frozen_.push_back(std::move(relay));
  changed_.notify_all();
}

void FreezeRun::stays() {
  std::lock_guard hold(lock_);
  ++reported_;
  changed_.notify_all();
}

std::optional<std::vector<FrozenRelay>> freezeRelays(Registry& registry, IoPool& pool,
                                                     std::chrono::milliseconds limit) {
  // Shared, because tasks and relays may still report after the caller has timed out and returned.
  auto run = std::make_shared<FreezeRun>(registry, pool);
  run->contextsLeft_ = pool.size();
  for (std::size_t i = 0; i < pool.size(); ++i) {
    asio::io_context& context = pool.at(i);
    asio::post(context, [run, &context] {
      const auto relays = LiveRelays::all().of(&context);
      {
        // Held for the sum alone: a relay with nothing pending reports from inside `freeze`, on
        // this thread, and takes the same lock.
        std::lock_guard hold(run->lock_);
        run->expected_ += relays.size();
      }
      for (const auto& [relay, freeze] : relays) freeze(*relay, run);
      std::lock_guard hold(run->lock_);
      // Counted down last, so that matching counts do not end the wait early: with two contexts, 3
      // of 3 reported on the first still leaves `contextsLeft_` at 1.
      --run->contextsLeft_;
      run->changed_.notify_all();
    });
  }
  std::unique_lock hold(run->lock_);
  const bool all = run->changed_.wait_for(
      hold, limit, [&run] { return run->contextsLeft_ == 0 && run->reported_ == run->expected_; });
  if (all) return std::move(run->frozen_);
  // A context that reaches its task only after this still freezes its relays, and `frozen` then
  // sends each on to a context of the pool.
  run->abandoned_ = true;
  std::vector<FrozenRelay> back = std::move(run->frozen_);
  hold.unlock();
  thawRelays(registry, pool, std::move(back));
  return std::nullopt;
}

void thawRelays(Registry& registry, IoPool& pool, std::vector<FrozenRelay> relays) {
  for (FrozenRelay& relay : relays) {
    // Takes the pool's next context, which need not be the one the relay ran on before.
    asio::io_context& context = pool.next();
    asio::post(context, [&registry, &context, r = std::move(relay)]() mutable {
      thawRelay(registry, context, std::move(r));
    });
  }
}

}  // namespace zgw
