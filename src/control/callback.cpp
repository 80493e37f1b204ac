#include "control/callback.h"

#include <curl/curl.h>

#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "control/command_text.h"
#include "control/digest.h"
#include "version.h"

namespace zgw {
namespace {

struct CurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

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
               char* errorText, const std::atomic<bool>* abandon) {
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
  if (abandon != nullptr) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abandonWhenAsked);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, abandon);
  }
}

// The call-back threads of one io_context. Its destruction waits for them, so that no thread
// posts its result to, or releases work on, an io_context that is gone; they are told to give up.
class CallbackThreads : public asio::execution_context::service {
  // Shared with the threads, which may still unlock the mutex after the wait has ended.
  struct State {
    std::atomic<bool> abandon{false};
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;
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

  Entry enter() { return Entry(state_); }

 private:
  void shutdown() override {
    state_->abandon = true;
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [this] { return state_->running == 0; });
  }

  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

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
  BodySink sink{.body = {}, .limit = limits.maxBody, .overflow = false};
  char errorText[CURL_ERROR_SIZE] = {};
  configure(curl.get(), url, limits, sink, errorText, abandon);

  const CURLcode code = curl_easy_perform(curl.get());
  if (sink.overflow) {
    out.error = "response body longer than " + std::to_string(limits.maxBody) + " bytes";
    return out;
  }
  if (code != CURLE_OK) {
    out.error = errorText[0] != '\0' ? errorText : curl_easy_strerror(code);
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
  // answers then holds only its own session, never a shared thread that other logins queue for.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CallbackResponse)>(
      [](auto handler, std::string target, CallbackLimits bounds) {
        auto executor = asio::prefer(asio::get_associated_executor(handler),
                                     asio::execution::outstanding_work.tracked);
        auto entry =
            asio::use_service<CallbackThreads>(asio::query(executor, asio::execution::context))
                .enter();
        std::thread([handler = std::move(handler), executor = std::move(executor),
                     target = std::move(target), bounds, entry = std::move(entry)]() mutable {
          CallbackResponse response = fetchCallback(target, bounds, entry.abandon());
          asio::post(executor,
                     [handler = std::move(handler), response = std::move(response)]() mutable {
                       std::move(handler)(std::move(response));
                     });
          // The io_context's work ends here, before the entry (with the closure) lets its
          // destruction go on.
          executor = {};
        }).detach();
      },
      asio::use_awaitable, std::move(url), limits);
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
