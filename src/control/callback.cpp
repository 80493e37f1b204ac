#include "control/callback.h"

#include <curl/curl.h>

#include <algorithm>
#include <asio/async_result.hpp>
#include <asio/detail/socket_types.hpp>  // the system's socket addresses, on every platform
#include <asio/execution_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "control/command_text.h"
#include "control/digest.h"
#include "net/endpoint.h"
#include "net/errors.h"
#include "platform/system.h"
#include "version.h"

namespace zgw {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// Every connection of a call-back, the first and each after a redirect, goes to the address it
// was built from; a redirect elsewhere would let a peer aim the gateway at other hosts.
struct PeerOnly {
  asio::ip::address peer;
  std::optional<std::string> refused;  // the other address a connection was asked for
};

std::optional<asio::ip::address> addressOf(const curl_sockaddr& target) {
  if (target.family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(target.addr);
    return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (target.family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(target.addr);
    asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(v6.sin6_addr.s6_addr), std::end(v6.sin6_addr.s6_addr), bytes.begin());
    return asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return std::nullopt;
}

curl_socket_t openToPeerOnly(void* user, curlsocktype purpose, curl_sockaddr* target) {
  auto& only = *static_cast<PeerOnly*>(user);
  const auto address = addressOf(*target);
  // The client IP text ignores a zone and an IPv4 address's mapped IPv6 form.
  if (purpose != CURLSOCKTYPE_IPCXN || !address ||
      clientIpText(*address) != clientIpText(only.peer)) {
    only.refused = address ? clientIpText(*address) : "an address of another family";
    return CURL_SOCKET_BAD;
  }
  return openSocket(target->family, target->socktype, target->protocol);
}

// The host of a call-back address, which is always an IP address.
std::optional<asio::ip::address> urlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string text(host);
  curl_free(host);
  if (text.size() > 2 && text.front() == '[') text = text.substr(1, text.size() - 2);
  std::error_code ec;
  const auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

struct BodySink {
  std::string body;
  std::size_t limit = 0;
  bool overflow = false;
};

std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<BodySink*>(user);
  const std::size_t n = size * count;
  if (sink.body.size() + n > sink.limit) {
    sink.overflow = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink.body.append(data, n);
  return n;
}

// A read after the session began waiting must not pay for global set-up, and libcurl's global
// set-up is not safe to race.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

int abandonWhenAsked(void* abandon, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(abandon)->load() ? 1 : 0;
}

void configure(CURL* curl, const std::string& url, const CallbackLimits& limits, BodySink& sink,
               PeerOnly& peerOnly, char* errorText, const std::atomic<bool>* abandon) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // The backend's web port is reached directly; proxy variables of the environment do not apply.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The backend's certificate is self-signed and the URL host is an IP address.
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.totalTimeout.count()));
  static const std::string userAgent = "ZorvelGateway/" + std::string(kVersion);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, userAgent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openToPeerOnly);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &peerOnly);
  if (abandon != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abandonWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abandon);
  }
}

// The call-back threads of one io_context: at most kCallbackSlots at once, the others waiting
// for a slot in order. The io_context's destruction waits for the threads, so that no thread
// posts its result to, or releases work on, an io_context that is gone; they are told to give up.
class CallbackThreads : public asio::execution_context::service {
  // A call-back waiting for a slot. Its timer runs on the waiting task's strand, where the slot's
  // hand-over is posted too.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    bool granted = false;  // guarded by State::mutex
  };
  // Shared with the threads, which may still unlock the mutex after the wait has ended.
  struct State {
    std::atomic<bool> abandon{false};
    std::mutex mutex;  // guards the rest
    std::condition_variable idle;
    std::size_t running = 0;  // threads
    std::size_t busy = 0;     // slots taken
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

 public:
  using key_type = CallbackThreads;

  explicit CallbackThreads(asio::execution_context& owner)
      : asio::execution_context::service(owner) {}

  // A thread's place in the count, given up when it is destroyed: also when the thread could not
  // be started.
  class Entry {
   public:
    explicit Entry(std::shared_ptr<State> state) : state_(std::move(state)) {
      const std::lock_guard lock(state_->mutex);
      ++state_->running;
    }
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
      if (!state_) return;
      const std::lock_guard lock(state_->mutex);
      if (--state_->running == 0) state_->idle.notify_all();
    }
    const std::atomic<bool>* abandon() const { return &state_->abandon; }

   private:
    std::shared_ptr<State> state_;
  };

  // A taken slot; destroyed, it passes to the first waiter or becomes free.
  class Slot {
   public:
    explicit Slot(std::shared_ptr<State> state) : state_(std::move(state)) {}
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (!state_) return;
      std::shared_ptr<Waiter> next;
      {
        const std::lock_guard lock(state_->mutex);
        if (!state_->abandon && !state_->waiting.empty()) {
          next = std::move(state_->waiting.front());
          state_->waiting.pop_front();
          next->granted = true;
        } else {
          --state_->busy;
        }
      }
      // An expiry in the past also wakes a wait that starts after it.
      if (next) {
        asio::post(next->timer.get_executor(),
                   [next] { next->timer.expires_at(Clock::time_point::min()); });
      }
    }

   private:
    std::shared_ptr<State> state_;
  };

  Entry enter() { return Entry(state_); }

  // A slot, or nullopt when none comes free before `deadline`. Awaited on a strand (or a
  // one-thread io_context), where the hand-over runs.
  asio::awaitable<std::optional<Slot>> acquire(Clock::time_point deadline) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    bool free = false;
    {
      const std::lock_guard lock(state_->mutex);
      free = state_->busy < kCallbackSlots;
      if (free) {
        ++state_->busy;
      } else {
        state_->waiting.push_back(waiter);
      }
    }
    if (free) co_return Slot(state_);
    waiter->timer.expires_at(deadline);
    co_await waiter->timer.async_wait(nothrow);
    const std::lock_guard lock(state_->mutex);
    if (waiter->granted) co_return Slot(state_);
    std::erase(state_->waiting, waiter);
    co_return std::nullopt;
  }

 private:
  void shutdown() override {
    std::unique_lock lock(state_->mutex);
    state_->abandon = true;
    // Their timers belong to this io_context; the state may outlive it on a thread.
    state_->waiting.clear();
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs the fetch on a thread of its own (ended by the time limits) and resumes the caller on its
// own executor; the slot is given up as soon as the fetch is over.
asio::awaitable<CallbackResponse> fetchOnThread(std::string url, CallbackLimits limits,
                                                CallbackThreads::Slot slot) {
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CallbackResponse)>(
      [](auto handler, std::string target, CallbackLimits bounds, CallbackThreads::Slot taken) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto entry =
            asio::use_service<CallbackThreads>(asio::query(executor, asio::execution::context))
                .enter();
        std::thread([handler = std::move(handler), executor = std::move(executor),
                     target = std::move(target), bounds,
                     slot = std::optional<CallbackThreads::Slot>(std::move(taken)),
                     entry = std::move(entry)]() mutable {
          CallbackResponse response = fetchCallback(target, bounds, entry.abandon());
          slot.reset();
          asio::post(executor,
                     [handler = std::move(handler), response = std::move(response)]() mutable {
                       std::move(handler)(std::move(response));
                     });
          // The io_context's work ends here, before the entry (with the closure) lets its
          // destruction go on.
          executor = {};
        }).detach();
      },
      asio::use_awaitable, std::move(url), limits, std::move(slot));
}

}  // namespace

CallbackResponse fetchCallback(const std::string& url, const CallbackLimits& limits,
                               const std::atomic<bool>* abandon) {
  initCurlOnce();
  CallbackResponse out;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    out.error = "cannot create an HTTP client";
    return out;
  }
  const auto peer = urlHost(url);
  if (!peer) {
    out.error = "call-back host is not an IP address";
    return out;
  }
  BodySink sink{.body = {}, .limit = limits.maxBody, .overflow = false};
  PeerOnly peerOnly{.peer = *peer, .refused = std::nullopt};
  char errorText[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, limits, sink, peerOnly, errorText, abandon);

  const CURLcode code = curl_easy_perform(curl.get());
  if (sink.overflow) {
    out.error = "response body longer than " + std::to_string(limits.maxBody) + " bytes";
    return out;
  }
  if (code != CURLE_OK) {
    // A refused address counts only when no other address of the same name got through.
    if (peerOnly.refused) {
      out.error = "call-back connection to " + *peerOnly.refused + " refused: not the control peer";
    } else {
      out.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
    }
    return out;
  }
  out.body = std::move(sink.body);
  // Request -1 is the last of the redirect chain: the header of the final response only.
  curl_header* header = nullptr;
  if (curl_easy_header(curl.get(), "Server", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    out.server = header->value;
  }
  return out;
}

asio::awaitable<CallbackResponse> fetchCallbackOffIo(std::string url, CallbackLimits limits) {
  // Each call-back waits on a thread of its own, which the time limit ends: a web port that never
  // answers then holds only its own session and slot, never a shared thread that other logins
  // queue for. The wait for a slot counts against the same limit.
  const auto deadline = Clock::now() + limits.totalTimeout;
  auto& threads = asio::use_service<CallbackThreads>(
      asio::query(co_await asio::this_coro::executor, asio::execution::context));
  auto slot = co_await threads.acquire(deadline);
  if (!slot) {
    co_return CallbackResponse{.error = "all " + std::to_string(kCallbackSlots) +
                                        " call-back slots stayed busy for " +
                                        std::to_string(limits.totalTimeout.count()) + " ms",
                               .body = {},
                               .server = std::nullopt};
  }
  // Zero would mean no limit to libcurl.
  limits.totalTimeout =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
               std::chrono::milliseconds(1));
  limits.connectTimeout = std::min(limits.connectTimeout, limits.totalTimeout);
  co_return co_await fetchOnThread(std::move(url), limits, std::move(*slot));
}

std::string callbackUrl(bool https, std::string_view host, std::string_view port) {
  std::string out = https ? "https://" : "http://";
  if (host.find(':') == std::string_view::npos) {
    out += host;
  } else {
    // A zone id inside a URL is written with the percent sign escaped.
    out += '[';
    for (const char c : host) out += c == '%' ? std::string("%25") : std::string(1, c);
    out += ']';
  }
  out += ':';
  out += port;
  out += "/gw_verify";
  return out;
}

bool callbackProves(const CallbackResponse& response, std::string_view code) {
  if (!response.server) return false;
  std::string text = GetBetweenStr(*response.server, "(", ")");
  // The opening bracket goes; when there was none, the first byte goes all the same.
  if (text.size() <= 1) return false;
  text.erase(0, 1);
  std::string proof(code);
  proof += ' ';
  proof += text;
  return response.body == md5Hex(proof);
}

}  // namespace zgw
