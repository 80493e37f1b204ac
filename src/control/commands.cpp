/*
 * Answers the commands of a control connection, one reply text for each message. parseBuffer picks
 * the handler by command word, and conn.lastCmd carries the login chain: AUTH, then CODE, then
 * PASS, each accepted only after the one before it succeeded. PASS sets loggedIn, which every
 * other command except TEST requires. A refused login step leaves lastCmd alone, so it can be
 * tried again. Handlers that wait are coroutines and suspend instead of blocking the thread.
 */
#include "control/commands.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control/callback.h"
#include "control/command_text.h"
#include "control/rules.h"
#include "log/logger.h"
#include "platform/system.h"
#include "version.h"

namespace zgw {
namespace {

constexpr auto kKeepExtension = std::chrono::seconds(30);

// Accepted only while no command has set lastCmd, so a connection cannot restart its login, nor
// begin one after a successful TEST.
std::string auth(controlConn& conn) {
  if (!conn.lastCmd.empty()) return "FAIL";
  conn.lastCmd = "AUTH";
  return "OK";
}

// The port goes into the call-back URL as text, so signs, slashes and other characters that could
// change the URL's meaning are refused, as is an empty field.
bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The backend proves itself by serving, on its own web port, the digest of the code it sent
// and the bracketed text of its Server header.
asio::awaitable<std::string> code(std::string_view argument, controlConn& conn,
                                  SessionContext& ctx) {
  if (conn.lastCmd != "AUTH") co_return "FAIL";
  const std::vector<std::string> f = splitFields(argument);
  // The fields are web port, scheme flag and code: "8443,1,abc" means https on port 8443 with the
  // code "abc", and any flag other than "1" means http. A code containing a comma makes a fourth
  // field and fails. The host comes from the connection, never from the argument.
  if (f.size() != 3 || !allDigits(f[0])) co_return "FAIL";
  const std::string url = callbackUrl(f[1] == "1", conn.remoteDialHost, f[0]);
  // Raised only around the wait, so the counter shows the call-backs in progress, including any
  // still waiting inside fetchCallback.
  ++ctx.counts.callbacksRunning;
  const CallbackResponse response = co_await ctx.fetchCallback(url, CallbackLimits{});
  --ctx.counts.callbacksRunning;
  if (response.error) {
    ++ctx.counts.loginsFailed;
    gatewayLogger().Write("[ERROR] ZorvelFTP control AUTH error: " + *response.error);
    co_return "FAIL";
  }
  if (!callbackProves(response, f[2])) {
    ++ctx.counts.loginsFailed;
    co_return "FAIL";
  }
  conn.lastCmd = "CODE";
  co_return "OK";
}

// Password answers to an address that guesses are held back.
asio::awaitable<void> holdBack(std::chrono::steady_clock::duration delay) {
  if (delay <= std::chrono::steady_clock::duration::zero()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // as_tuple hands a cancelled wait back as an error code instead of throwing it; the code is
  // ignored.
  co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

// PASS and TEST both compare through here, so wrong guesses by either command are recorded against
// the same remote IP.
bool passwordRight(std::string_view given, const controlConn& conn, SessionContext& ctx) {
  const bool right = passwordEquals(given, ctx.settings.password);
  if (right) {
    ctx.limits.rightPassword(conn.remoteIp);
  } else {
    ctx.limits.wrongPassword(conn.remoteIp);
  }
  return right;
}

// A reload under way has described the rules to the new process already, so a change made here
// now would not reach it: the command waits for the outcome. After a hand-over this connection
// closes unanswered, and the backend registers its rules with the new process.
asio::awaitable<void> afterHandOver(const Registry& registry) {
  while (registry.handingOver()) co_await holdBack(std::chrono::milliseconds(10));
}

asio::awaitable<std::string> pass(std::string_view argument, controlConn& conn,
                                  SessionContext& ctx) {
  if (conn.lastCmd != "CODE") co_return "FAIL";
  // The delay comes before the comparison, so a right password waits as long as a wrong one and
  // the pause does not tell them apart.
  co_await holdBack(ctx.limits.answerDelay(conn.remoteIp));
  if (!passwordRight(argument, conn, ctx)) {
    ++ctx.counts.loginsFailed;
    co_return "FAIL";
  }
  ++ctx.counts.loginsSucceeded;
  conn.lastCmd = "PASS";
  conn.loggedIn = true;
  conn.loggedInAt = unixSeconds();
  gatewayLogger().Write("[INFO] ZorvelFTP control " + conn.remoteAddress + " logged in.");
  co_return "OK";
}

asio::awaitable<std::string> test(std::string_view argument, controlConn& conn,
                                  SessionContext& ctx) {
  // TEST checks a password without logging in. Once it succeeds, lastCmd is "TEST", which AUTH,
  // CODE and PASS all refuse, so the connection can only repeat TEST. Its failures do not enter
  // the login counters.
  if (!conn.lastCmd.empty() && conn.lastCmd != "TEST") co_return "FAIL";
  co_await holdBack(ctx.limits.answerDelay(conn.remoteIp));
  if (!passwordRight(argument, conn, ctx)) co_return "FAIL";
  conn.lastCmd = "TEST";
  co_return "OK";
}

std::string keep(controlConn& conn) {
  if (!conn.loggedIn) return "FAIL";
  // Counts from now, not from the previous deadline: several KEEPs in a row do not add up, and one
  // can bring a more distant deadline closer.
  conn.deadline = std::chrono::steady_clock::now() + kKeepExtension;
  return "OK";
}

std::string gwip(std::string_view argument, controlConn& conn) {
  if (!conn.loggedIn || !argument.empty()) return "FAIL";
  conn.lastCmd = "GWIP";
  return GetIntranetIp();
}

std::string info(std::string_view argument, const controlConn& conn, SessionContext& ctx) {
  if (!conn.loggedIn || !argument.empty()) return "FAIL";
  // Built at the first accepted INFO and reused for the life of the process.
  static const std::string platform = platformText();
  const auto now = unixSeconds();
  // Eight values joined by "||", whose order is part of the reply format. The fourth belongs to
  // this connection alone; the fifth is the running time in seconds, so a start at 1000 and a
  // `now` of 1090 give 90.
  return std::to_string(ctx.registry.listenerCount()) + "||" + platform + "||" +
         std::to_string(ctx.registry.standbyCount()) + "||" + std::to_string(conn.copy().size()) +
         "||" + std::to_string(now - ctx.settings.startTime) + "||" +
         std::to_string(ctx.registry.counts.sessions.load()) + "||" +
         std::to_string(ctx.counts.connections.load()) + "||" + std::string(kVersion);
}

// A backend reports a web client's login; it is counted and logged like a gateway session.
std::string http(std::string_view argument, const controlConn& conn, SessionContext& ctx) {
  if (!conn.loggedIn || hasControlByte(argument)) return "FAIL";
  const std::vector<std::string> f = splitFields(argument);
  if (f.size() != 2 || !IsIPv4(f[0]) || (f[1] != "HTTP" && f[1] != "HTTPS")) return "FAIL";
  // Counted only after every check has passed, so a refused report takes no session number. The
  // protocol field becomes the log tag, which is why just two exact spellings are accepted.
  gatewayLogger().Write("[" + f[1] + "] (" + sessionNumberText(ctx.registry.counts.countSession()) +
                        ") " + f[0] + " logged in with host: " + conn.remoteIp);
  return "OK";
}

}  // namespace

// Every address is followed by a comma, the last one too; with no address the text, and so the
// GWIP reply, is empty.
std::string GetIntranetIp() {
  std::string out;
  for (const std::string& address : interfaceIPv4Addresses()) {
    out += address;
    out += ',';
  }
  return out;
}

asio::awaitable<std::string> parseBuffer(std::string message,
                                         const std::shared_ptr<controlConn>& conn,
                                         SessionContext& ctx) {
  // Both are views into `message`, which is taken by value so that it stays in this coroutine's
  // frame while a handler is suspended.
  const auto [word, argument] = splitMessage(message);
  controlConn& c = *conn;
  // Set before the word is examined, so refused and unknown commands also count as the latest
  // command.
  c.lastCommandAt = unixSeconds();
  if (word == "AUTH") co_return auth(c);
  if (word == "CODE") co_return co_await code(argument, c, ctx);
  if (word == "PASS") co_return co_await pass(argument, c, ctx);
  if (word == "TEST") co_return co_await test(argument, c, ctx);
  if (word == "KEEP") co_return keep(c);
  if (word == "GWIP") co_return gwip(argument, c);
  if (word == "INFO") co_return info(argument, c, ctx);
  if (word == "HTTP") co_return http(argument, c, ctx);
  // loggedIn is tested before the wait, so a connection that has not logged in gets its "FAIL" at
  // once even during a hand-over.
  if ((word == "ADDP" || word == "DELP") && c.loggedIn) co_await afterHandOver(ctx.registry);
  if (word == "ADDP") co_return c.loggedIn ? addRule(argument, conn, ctx) : "FAIL";
  if (word == "DELP") co_return c.loggedIn ? deleteRule(argument, c, ctx) : "FAIL";
  co_return "FAIL";
}

}  // namespace zgw
