#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "control/callback.h"
#include "control/control_conn.h"
#include "control/control_state.h"
#include "control/login_limits.h"
#include "forward/registry.h"

namespace zgw {

/// What the command interpreter needs besides the connection's record.
struct SessionContext {
  Registry& registry;
  /// Slows the password answers to addresses that guess.
  LoginLimits& limits;
  const ControlSettings& settings;
  ControlCounts& counts;
  /// Where the tasks that ADDP starts are spawned.
  asio::any_io_executor executor;
  /// Fetches the call-back of CODE; tests and fuzzing answer it with a fake web port.
  asio::awaitable<CallbackResponse> (*fetchCallback)(std::string url,
                                                     CallbackLimits limits) = fetchCallbackOffIo;
};

/// The machine's IPv4 addresses other than loopback, in the order the system lists them, each
/// followed by a comma; empty when there is none or the list cannot be read.
std::string GetIntranetIp();

/// The command interpreter: one message (the bytes of one read) in, one reply out (possibly
/// empty). Runs on the session's strand; the CODE call-back is awaited off the io threads.
asio::awaitable<std::string> parseBuffer(std::string message,
                                         const std::shared_ptr<controlConn>& conn,
                                         SessionContext& ctx);

}  // namespace zgw
