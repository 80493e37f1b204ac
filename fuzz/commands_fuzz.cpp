// Control messages through the login states (AUTH, CODE, PASS, then any command), with the
// call-back of CODE answered by a fake web port and the tasks of ADDP never run.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/callback.h"
#include "control/command_text.h"
#include "control/commands.h"
#include "control/digest.h"
#include "fuzz_check.h"
#include "log/logger.h"

namespace {

constexpr std::string_view kPassword = "s3cret";
constexpr std::size_t kMessageLimit = 1024;  // one read of the session

// What the fake web port answers to the CODE being sent; a plain function pointer is the seam,
// hence the global.
zgw::CallbackResponse fakeAnswer;

asio::awaitable<zgw::CallbackResponse> fakeFetch(std::string, zgw::CallbackLimits) {
  co_return fakeAnswer;
}

// The answer a backend gives when it really sent `code`.
zgw::CallbackResponse proofFor(std::string_view code) {
  zgw::CallbackResponse out;
  out.server = "ZorvelFTP (t)";
  out.body = zgw::md5Hex(std::string(code) + " t");
  return out;
}

zgw::CallbackResponse fuzzedAnswer(FuzzedDataProvider& in, std::string_view code) {
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      return proofFor(code);
    case 1: {
      zgw::CallbackResponse out;
      out.error = in.ConsumeRandomLengthString(64);
      return out;
    }
    default: {
      zgw::CallbackResponse out;
      if (in.ConsumeBool()) out.server = in.ConsumeRandomLengthString(64);
      out.body = in.ConsumeRandomLengthString(64);
      return out;
    }
  }
}

// Command words to start a message with; the empty one leaves the whole message to the fuzzer.
constexpr std::array<std::string_view, 11> kWords = {
    "", "AUTH", "CODE ", "PASS ", "TEST ", "KEEP", "GWIP", "INFO", "HTTP ", "ADDP ", "DELP "};

bool needsLogin(std::string_view word) {
  return word == "KEEP" || word == "GWIP" || word == "INFO" || word == "HTTP" || word == "ADDP" ||
         word == "DELP";
}

struct Session {
  Session() { conn->remoteIp = conn->remoteDialHost = "127.0.0.1"; }

  zgw::Registry registry;
  // ADDP's tasks are queued here and destroyed unrun, so no socket is ever opened.
  asio::io_context idle;
  // Wrong passwords are answered at once: the fuzzer's time goes to the interpreter.
  zgw::LoginLimits limits{
      idle.get_executor(),
      {.delayStep = std::chrono::seconds(0), .maxDelay = std::chrono::seconds(0)}};
  const zgw::ControlSettings settings = [] {
    zgw::ControlSettings s;
    s.password = kPassword;
    return s;
  }();
  zgw::ControlCounts counts;
  zgw::SessionContext ctx{registry, limits, settings, counts, idle.get_executor(), fakeFetch};
  std::shared_ptr<zgw::controlConn> conn = std::make_shared<zgw::controlConn>();

  // Sends one message and checks the login rules on its reply.
  asio::awaitable<std::string> send(std::string message) {
    const auto parts = zgw::splitMessage(message);
    const std::string word(parts.word);
    const std::string argument(parts.argument);
    const std::vector<std::string> fields = zgw::splitFields(argument);
    const std::string before = conn->lastCmd;
    const bool wasLoggedIn = conn->loggedIn;
    const std::string reply = co_await zgw::parseBuffer(std::move(message), conn, ctx);

    ZGW_FUZZ_REQUIRE(!wasLoggedIn || conn->loggedIn);
    if (!wasLoggedIn && conn->loggedIn) {
      ZGW_FUZZ_REQUIRE(word == "PASS" && argument == kPassword && before == "CODE");
    }
    if (word == "CODE" && reply == "OK") {
      ZGW_FUZZ_REQUIRE(before == "AUTH" && fields.size() == 3 &&
                       zgw::callbackProves(fakeAnswer, fields[2]));
    }
    if (!conn->loggedIn && needsLogin(word)) ZGW_FUZZ_REQUIRE(reply == "FAIL");
    if (word != "GWIP" && word != "INFO") ZGW_FUZZ_REQUIRE(reply == "OK" || reply == "FAIL");
    co_return reply;
  }

  asio::awaitable<void> run(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
      fakeAnswer = proofFor("4711");
      ZGW_FUZZ_REQUIRE(co_await send("AUTH") == "OK");
      ZGW_FUZZ_REQUIRE(co_await send("CODE 80,0,4711") == "OK");
      ZGW_FUZZ_REQUIRE(co_await send("PASS " + std::string(kPassword)) == "OK");
      ZGW_FUZZ_REQUIRE(conn->loggedIn);
    }
    while (in.remaining_bytes() > 0) {
      std::string message(in.PickValueInArray(kWords));
      message += in.ConsumeRandomLengthString(kMessageLimit - message.size());
      const auto fields = zgw::splitFields(zgw::splitMessage(message).argument);
      fakeAnswer = fuzzedAnswer(in, fields.size() == 3 ? fields[2] : std::string());
      co_await send(std::move(message));
    }
  }
};

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Lines go nowhere: no log file can be opened below /dev/null.
  static const std::unique_ptr<zgw::Logger> logger = zgw::NewLogger("/dev/null", 1024);
  installGatewayLogger(logger.get());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  Session session;
  asio::io_context ioc;
  asio::co_spawn(ioc, session.run(in), rethrow);
  ioc.run();
  // The writer's threads would free this input's lines during a later one; freed now, the
  // per-input leak check sees a balanced count.
  zgw::gatewayLogger().Flush();
  return 0;
}
