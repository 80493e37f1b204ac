#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zgw {

/// Bounds of the login call-back, so that a silent or chatty web port cannot hold a session.
struct CallbackLimits {
  std::chrono::milliseconds connectTimeout{3000};
  std::chrono::milliseconds totalTimeout{5000};
  std::size_t maxBody = 4096;
};

/// What the call-back GET brought back: an error text, or the final response's body and the
/// first value of its "Server" header.
struct CallbackResponse {
  std::optional<std::string> error;
  std::string body;
  std::optional<std::string> server;
};

/// Call-backs that run at once per io_context; more wait for a slot within their time limit.
inline constexpr std::size_t kCallbackSlots = 16;

/// GETs `url` (http or https, its host an IP address) with libcurl: follows at most 10
/// redirects, but connects to no address other than the URL's host; checks neither the
/// certificate nor the host name, uses no proxy. Blocks the calling thread; gives up early once
/// `abandon` is set.
CallbackResponse fetchCallback(const std::string& url, const CallbackLimits& limits,
                               const std::atomic<bool>* abandon = nullptr);

/// Runs `fetchCallback` on a thread of its own (ended by the time limits) once one of the
/// io_context's `kCallbackSlots` is free, and resumes the caller on its own executor; waiting
/// for the slot counts against `limits.totalTimeout`, and an error says when none came. Await
/// it on a strand or a one-thread io_context. Destroying the io_context waits for the thread,
/// which it tells to give up.
asio::awaitable<CallbackResponse> fetchCallbackOffIo(std::string url, CallbackLimits limits);

/// The address of the call-back: scheme, host (IPv6 in brackets, a zone written "%25"), port,
/// "/gw_verify".
std::string callbackUrl(bool https, std::string_view host, std::string_view port);

/// The digest check of CODE: the bracketed text of `server`, first byte dropped, then the body
/// must be the lower-case hex MD5 of "<code> <text>", byte for byte.
bool callbackProves(const CallbackResponse& response, std::string_view code);

}  // namespace zgw
