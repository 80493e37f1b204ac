/*
 * Tests the call-back check from its text handling up to real fetches over HTTP and HTTPS. The
 * first tests cover mark extraction, the digest comparison and the URL with plain values. The
 * fixture then gives each test its own local web server, whose handler decides whether to answer,
 * redirect or hang. The last tests drive the awaitable fetch on a single-threaded io_context and
 * check that it leaves that thread free, limits its parallel work and ends together with its
 * context.
 */
#include "control/callback.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <thread>

#include "async.h"
#include "backend_peer.h"
#include "control/command_text.h"
#include "control/digest.h"
#include "eventually.h"

namespace zgw {
namespace {

using Answer = test::CallbackServer::Answer;

constexpr auto answer = test::CallbackServer::reply;

TEST(GetBetweenStr, FromTheStartMarkToTheFirstEndMarkAfterIt) {
  struct Case {
    std::string_view text, want;
  };
  // The result keeps the start mark and leaves out the end mark. Without a start mark it begins at
  // the first byte, and without an end mark it runs to the end. In "x) (y) (z)" the first ")" lies
  // before the start mark and is passed over, which gives "(y".
  for (const Case& c :
       {Case{"ZorvelFTP (abc)", "(abc"}, Case{"abc)", "abc"}, Case{"(abc", "(abc"}, Case{"", ""},
        Case{"()", "("}, Case{"x) (y) (z)", "(y"}, Case{"no marks", "no marks"}}) {
    EXPECT_EQ(GetBetweenStr(c.text, "(", ")"), c.want) << c.text;
  }
}

TEST(CallbackProves, BracketedTextAndExactLowerCaseDigest) {
  // The expected digest covers the challenge, one space and the bracketed text without its opening
  // bracket: "ZorvelFTP (abc)" with "4711" hashes "4711 abc".
  const std::string good = md5Hex("4711 abc");
  std::string upper = good;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::optional<std::string> server;
    std::string body;
    bool want;
  };
  // An empty text must fail even when the body is the right digest for it, so a server without a
  // name proves nothing. A trailing line end or upper-case digits fail too, as the body has to
  // match exactly.
  for (const Case& c : {
           Case{"ZorvelFTP (abc)", good, true},
           Case{"abc)", md5Hex("4711 bc"), true},  // no opening bracket: first byte dropped
           Case{"ZorvelFTP (abc", good, true},
           Case{std::nullopt, good, false},
           Case{"", md5Hex("4711 "), false},
           Case{"ZorvelFTP ()", md5Hex("4711 "), false},
           Case{"ZorvelFTP (abc)", good + "\r\n", false},
           Case{"ZorvelFTP (abc)", upper, false},
           Case{"ZorvelFTP (abd)", good, false},
       }) {
    CallbackResponse response;
    response.server = c.server;
    response.body = c.body;
    EXPECT_EQ(callbackProves(response, "4711"), c.want) << c.server.value_or("<none>");
  }
}

TEST(CallbackUrl, BracketsIpv6AndEscapesTheZone) {
  EXPECT_EQ(callbackUrl(false, "10.0.0.5", "8080"), "http://10.0.0.5:8080/gw_verify");
  EXPECT_EQ(callbackUrl(true, "::1", "443"), "https://[::1]:443/gw_verify");
  // A bare "%" would start an escape sequence in a URL, so the zone separator is written as "%25".
  EXPECT_EQ(callbackUrl(false, "fe80::1%eth0", "80"), "http://[fe80::1%25eth0]:80/gw_verify");
}

class FetchCallback : public ::testing::Test {
 protected:
  std::string url(bool https, const std::string& path = "/gw_verify") const {
    return std::string(https ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(https ? web.httpsPort() : web.httpPort()) + path;
  }
  test::CallbackServer web;
};

TEST_F(FetchCallback, ReadsBodyAndServerWhateverTheStatusOverHttpAndHttps) {
  // A 404 still counts as a completed fetch: its body and Server header are returned and no error
  // is set.
  web.setHandler([](const std::string&) { return answer(404, "Name (x)", "body"); });
  for (const bool https : {false, true}) {
    const CallbackResponse got = fetchCallback(url(https), CallbackLimits{});
    EXPECT_FALSE(got.error) << got.error.value_or("");
    EXPECT_EQ(got.body, "body");
    EXPECT_EQ(got.server, "Name (x)");
  }
}

// "/hop/N" redirects to "/hop/N-1" until "/hop/0" answers.
Answer hops(const std::string& target) {
  // Takes the number after the last slash, so "/hop/10" gives 10 and redirects to "/hop/9".
  const int n = std::stoi(target.substr(target.rfind('/') + 1));
  if (n == 0) return answer(200, "Final (f)", "done");
  // Intermediate answers carry a different Server value, so a result taken from the wrong hop
  // would show.
  Answer a = answer(200, "Hop (h)", "");
  a.location = "/hop/" + std::to_string(n - 1);
  return a;
}

TEST_F(FetchCallback, FollowsTenRedirectsAndTakesTheFinalServerHeader) {
  web.setHandler(hops);
  for (const bool https : {false, true}) {
    // Starting at 10 takes exactly ten redirects to reach "/hop/0"; the start at 11 below needs
    // one more and must fail.
    const CallbackResponse got = fetchCallback(url(https, "/hop/10"), CallbackLimits{});
    EXPECT_FALSE(got.error) << got.error.value_or("");
    EXPECT_EQ(got.body, "done");
    EXPECT_EQ(got.server, "Final (f)");
  }
  EXPECT_TRUE(fetchCallback(url(false, "/hop/11"), CallbackLimits{}).error);
}

TEST_F(FetchCallback, FailuresAreErrors) {
  // 5000 bytes are more than the default limits accept.
  web.setHandler([](const std::string&) { return answer(200, "Big (b)", std::string(5000, 'x')); });
  EXPECT_TRUE(fetchCallback(url(false), CallbackLimits{}).error) << "body over the cap";

  // TLS spoken to a plain HTTP port, which waits for a request line that never comes.
  CallbackLimits shortWait;
  // Shortens just the connect limit and leaves the total limit at its default. The check asks for
  // an error, not for a particular text.
  shortWait.connectTimeout = std::chrono::milliseconds(300);
  EXPECT_TRUE(
      fetchCallback("https://127.0.0.1:" + std::to_string(web.httpPort()) + "/gw_verify", shortWait)
          .error);

  asio::io_context ioc;
  // Binding to port 0 and closing again yields a port number on which, at that moment, nothing
  // listens.
  asio::ip::tcp::acceptor closed(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  EXPECT_TRUE(
      fetchCallback("http://127.0.0.1:" + std::to_string(port) + "/gw_verify", CallbackLimits{})
          .error);
}

TEST_F(FetchCallback, SilentWebPortMeetsTheTotalTimeout) {
  web.setHandler([](const std::string&) { return test::CallbackServer::hanging(); });
  CallbackLimits limits;
  limits.totalTimeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  const CallbackResponse got = fetchCallback(url(false), limits);
  EXPECT_TRUE(got.error);
  // Far above the 300 ms limit, so a slow machine does not fail the test, yet a fetch that ignores
  // the limit does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(FetchCallback, RedirectsStayOnTheAddressTheCallBackWasBuiltFrom) {
  // A second loopback address stands for a foreign host while staying on this machine.
  test::CallbackServer elsewhere("127.0.0.2");
  elsewhere.setHandler([](const std::string&) { return answer(200, "Other (o)", "forged"); });
  web.setHandler([&](const std::string& target) {
    if (target == "/final") return answer(200, "Final (f)", "done");
    Answer a = answer(302, std::nullopt, "");
    // Another port and scheme on the same address is still the peer.
    a.location = target == "/away"
                     ? "http://127.0.0.2:" + std::to_string(elsewhere.httpPort()) + "/gw_verify"
                     : "https://127.0.0.1:" + std::to_string(web.httpsPort()) + "/final";
    return a;
  });
  const CallbackResponse refused = fetchCallback(url(false, "/away"), CallbackLimits{});
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(*refused.error, "call-back connection to 127.0.0.2 refused: not the control peer");
  // No request arrived, so the refusal came before anything was asked of the other server, not
  // after reading its answer.
  EXPECT_EQ(elsewhere.requests(), 0u);

  // Any target other than "/away" and "/final" is redirected to the HTTPS port of the same
  // address, where "/final" answers.
  const CallbackResponse followed = fetchCallback(url(false, "/same"), CallbackLimits{});
  EXPECT_FALSE(followed.error) << followed.error.value_or("");
  EXPECT_EQ(followed.body, "done");
}

using Clock = std::chrono::steady_clock;

// The URL and limits are taken by value because a coroutine's frame outlives the call expression
// that made it; a reference to a temporary would dangle.
asio::awaitable<Clock::time_point> fetchedAt(std::string url, CallbackLimits limits) {
  co_await fetchCallbackOffIo(std::move(url), limits);
  co_return Clock::now();
}

asio::awaitable<Clock::time_point> tickedAt(std::chrono::milliseconds after) {
  asio::steady_timer timer(co_await asio::this_coro::executor, after);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Clock::now();
}

asio::awaitable<std::tuple<Clock::time_point, Clock::time_point>> fetchBesideTick(
    std::string url, CallbackLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  // The && operator runs both coroutines side by side on one executor and gives both results once
  // both have finished.
  co_return co_await (fetchedAt(std::move(url), limits) && tickedAt(std::chrono::milliseconds(50)));
}

TEST_F(FetchCallback, AwaitingLeavesTheIoThreadFree) {
  web.setHandler([](const std::string&) { return test::CallbackServer::hanging(); });
  CallbackLimits limits;
  limits.totalTimeout = std::chrono::milliseconds(500);
  asio::io_context ioc;  // one thread: a blocking fetch would hold the timer back
  const auto [fetched, ticked] = test::runFor(ioc, fetchBesideTick(url(false), limits));
  // The tick is due after 50 ms and the hanging fetch ends at about 500 ms. If the fetch blocked
  // the io thread, the timer could complete only after it and the order would turn round.
  EXPECT_LT(ticked, fetched);
}

std::ptrdiff_t threadCount() {
  // Linux keeps one directory entry here for each thread of the process.
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(begin(tasks), end(tasks));
}

// `out` is a reference held across the wait, so the caller's object has to live until the
// coroutine ends.
asio::awaitable<void> fetchInto(std::string url, CallbackLimits limits, CallbackResponse& out) {
  out = co_await fetchCallbackOffIo(std::move(url), limits);
}

// Samples the thread count until `done` holds; the peak is of the samples before `until`. A
// thread that has given its slot up still exists for a moment as it ends, beside the one that
// took the slot over, so only the time before the first slot comes free shows the pool's bound.
asio::awaitable<std::ptrdiff_t> peakThreads(const std::function<bool()>& done,
                                            Clock::time_point until) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  std::ptrdiff_t peak = 0;
  while (!done()) {
    if (Clock::now() < until) peak = std::max(peak, threadCount());
    tick.expires_after(std::chrono::milliseconds(5));
    // Waiting on a timer between samples hands the single io thread back to the fetches being
    // observed.
    co_await tick.async_wait(asio::use_awaitable);
  }
  co_return peak;
}

TEST_F(FetchCallback, AtMostSixteenRunAtOnceAndTheRestWaitWithinTheirTimeLimit) {
  web.setHandler([](const std::string&) { return test::CallbackServer::hanging(); });
  test::CallbackServer good;
  good.setHandler([](const std::string&) { return answer(200, "Good (g)", "fine"); });
  const auto goodUrl = "http://127.0.0.1:" + std::to_string(good.httpPort()) + "/gw_verify";
  // Three roles: the hanging fetches fill the slots for 1500 ms, the brief one gives up after 200
  // ms without a slot, and the patient one can wait past 1500 ms for a slot and still finish.
  CallbackLimits hang, brief, patient;
  hang.totalTimeout = std::chrono::milliseconds(1500);
  brief.totalTimeout = std::chrono::milliseconds(200);
  patient.totalTimeout = std::chrono::milliseconds(5000);

  asio::io_context ioc;  // one thread, as a session's strand
  // Counted after both servers exist, so their threads are part of the base and not of the
  // measured growth.
  const auto threadsBefore = threadCount();
  // Sized before the loop because the coroutines keep references to the elements; growth would
  // move them.
  std::vector<CallbackResponse> silent(kCallbackSlots);
  CallbackResponse gaveUp, waited;
  std::vector<std::future<void>> fetches;
  for (auto& out : silent) {
    // Nothing runs until the context is driven below. Spawning the hanging fetches first lets them
    // claim the slots ahead of the other two.
    fetches.push_back(asio::co_spawn(ioc, fetchInto(url(false), hang, out), asio::use_future));
  }
  const auto start = Clock::now();
  fetches.push_back(asio::co_spawn(ioc, fetchInto(url(false), brief, gaveUp), asio::use_future));
  fetches.push_back(asio::co_spawn(ioc, fetchInto(goodUrl, patient, waited), asio::use_future));
  // Sampling stops 1200 ms after the start, 300 ms before the first hanging fetch is due to give
  // up its slot.
  const auto peak = test::runFor(
      ioc, peakThreads(
               [&] {
                 // A zero wait only looks at the state. Blocking on a future here would stop the
                 // thread that has to complete it.
                 return std::all_of(fetches.begin(), fetches.end(), [](auto& f) {
                   return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                 });
               },
               start + hang.totalTimeout - std::chrono::milliseconds(300)));
  const auto took = Clock::now() - start;

  // Eighteen fetches are pending but at most sixteen threads may be added, so those waiting for a
  // slot must not hold a thread.
  EXPECT_LE(peak, threadsBefore + static_cast<std::ptrdiff_t>(kCallbackSlots));
  ASSERT_TRUE(gaveUp.error);
  EXPECT_EQ(*gaveUp.error, "all 16 call-back slots stayed busy for 200 ms");
  // The last one got the first slot that came free, when a silent one met its limit.
  EXPECT_FALSE(waited.error) << waited.error.value_or("");
  EXPECT_EQ(waited.body, "fine");
  // The hanging fetches last until their own limit, so an earlier end would mean that they had not
  // really occupied the slots.
  EXPECT_GE(took, hang.totalTimeout);
  for (const auto& out : silent) EXPECT_TRUE(out.error);
}

// A call-back thread must not outlive its io_context: it would post to, and release work on, freed
// memory. A silent web port would keep it there for the whole time limit.
TEST_F(FetchCallback, DestroyedContextWaitsForItsThreadWhichGivesUpAtOnce) {
  // Atomic because the handler may run on a thread other than the one that polls the flag.
  std::atomic<bool> asked = false;
  web.setHandler([&](const std::string&) {
    asked = true;
    return test::CallbackServer::hanging();
  });
  CallbackLimits limits;
  limits.connectTimeout = limits.totalTimeout = std::chrono::seconds(60);
  const auto threadsBefore = threadCount();
  auto ioc = std::make_unique<asio::io_context>();
  auto fetched = asio::co_spawn(*ioc, fetchCallbackOffIo(url(false), limits), asio::use_future);
  // Drives the context in 5 ms slices until the server has seen the request, so the fetch is
  // certainly under way when the context is destroyed. The 10 s bound keeps a lost request from
  // hanging the test.
  for (const auto until = Clock::now() + std::chrono::seconds(10); !asked && Clock::now() < until;)
    ioc->run_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(asked);

  const auto start = Clock::now();
  ioc.reset();
  // The fetch limits are 60 s, so finishing within 10 s shows that the destruction cut the fetch
  // short instead of waiting it out.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  // The coroutine is destroyed with the context before it sets a result, so its promise is broken
  // and get() throws.
  EXPECT_THROW(fetched.get(), std::future_error) << "the waiting task goes unresumed";
  // The thread may still be unwinding after it let the io_context go.
  EXPECT_TRUE(
      test::eventually([&] { return threadCount() <= threadsBefore; }, std::chrono::seconds(2)));
  // The poll above accepts fewer threads as well; equality shows that just the call-back thread
  // came and went.
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace zgw
