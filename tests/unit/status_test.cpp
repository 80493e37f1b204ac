/*
 * Checks how the gateway's status is gathered from its live state and then written out as an HTML
 * page and as JSON. The first test fills a registry with a proxy, standbys and a withdrawn
 * backend, joins them with relay figures and compares the listens that come back. The page tests
 * skip the registry: they place one chosen text in many fields of a hand-built snapshot and look
 * at what the two writers make of it. No socket is opened, so the addresses are only labels.
 */
#include "gateway/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "forward/passive.h"
#include "forward/registry.h"
#include "gateway/status_page.h"
#include "log_capture.h"
#include "ring/consistent.h"

namespace zgw {
namespace {

// The acceptor is built on the context without being opened or bound, so privileged ports such as
// 990 can be named without being taken.
std::shared_ptr<proxyListener> listener(asio::io_context& ioc,
                                        std::initializer_list<std::string> backends) {
  auto ring = Consistent::New();
  for (const auto& backend : backends) ring->Add(backend);
  return std::make_shared<proxyListener>(asio::ip::tcp::acceptor(ioc), std::move(ring), "FTPS");
}

// Ring members come in ring order with their shares, then the standbys, the backends withdrawn
// after failed connects, and those relays went to whose rule is gone; the data channels stay out.
TEST(ListenStatus, JoinsTheRingsTheStandbysAndTheRelayFigures) {
  test::LogCapture log;  // the withdrawal logs
  // Declared ahead of the registry and the listener record so that it is destroyed after them: the
  // acceptor inside the record refers to this context.
  asio::io_context ioc;
  Registry registry;
  const auto record = listener(ioc, {"10.0.0.1:990", "10.0.0.2:990"});
  ASSERT_TRUE(registry.AddProxy(":990", record));
  auto standby =
      asio::co_spawn(ioc, registry.enterStandby(":990", "10.0.0.3:990", "FTPS"), asio::use_future);
  auto waiting =
      asio::co_spawn(ioc, registry.enterStandby(":22", "10.0.0.4:22", "SFTP"), asio::use_future);
  // co_spawn only queues the coroutines. Polling runs them until they wait, without blocking, and
  // only then does the registry count both standbys.
  ioc.poll();
  ASSERT_EQ(registry.standbyCount(), 2u);

  // Joins the ring after the listener was registered and is then withdrawn, so it must show up as
  // withdrawn and not among the ring members.
  record->Consistent->Add("10.0.0.5:990");
  ASSERT_TRUE(registry.withdraw(":990", "10.0.0.5:990"));
  RelaySeries served{":990", "10.0.0.2:990", 1, 3, 300, 3000, 0};
  RelaySeries gone{":990", "10.0.0.9:990", 0, 2, 20, 0, 2};
  RelaySeries data{kDataSeries, kDataSeries, 1, 1, 1, 1, 0};
  RelaySeries closed{":21", "10.0.0.1:21", 0, 1, 6, 5, 0};
  // The figures are handed over in a mixed order, so the sequence :21, :22, :990 expected below
  // has to come from listenStatus itself.
  const auto listens = listenStatus(registry, {closed, data, served, gone});

  ASSERT_EQ(listens.size(), 3u);
  // Known from relay figures alone: with no proxy behind it the listen is not open and has no
  // protocol, and its backend counts as removed, not withdrawn.
  EXPECT_EQ(listens[0].address, ":21");
  EXPECT_FALSE(listens[0].open);
  EXPECT_EQ(listens[0].protocol, "");
  ASSERT_EQ(listens[0].backends.size(), 1u);
  EXPECT_TRUE(listens[0].backends[0].removed);
  EXPECT_FALSE(listens[0].backends[0].withdrawn);

  EXPECT_EQ(listens[1].address, ":22");
  EXPECT_EQ(listens[1].protocol, "SFTP");
  EXPECT_TRUE(listens[1].failoverWaiting);
  EXPECT_FALSE(listens[1].open);

  const ListenStatus& l = listens[2];
  EXPECT_EQ(l.address, ":990");
  EXPECT_EQ(l.protocol, "FTPS");
  EXPECT_TRUE(l.open);
  EXPECT_TRUE(l.failoverWaiting);
  const auto shares = record->Consistent->Shares();
  ASSERT_EQ(l.backends.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(l.backends[i].address, shares[i].member);
    EXPECT_EQ(l.backends[i].share, shares[i].share);
    EXPECT_FALSE(l.backends[i].withdrawn);
  }
  // Which of the two members comes first is up to the ring, so the one with relay figures is
  // looked up by address.
  const BackendStatus& two = l.backends[l.backends[0].address == "10.0.0.2:990" ? 0 : 1];
  EXPECT_EQ(two.relaysOpen, 1u);
  EXPECT_EQ(two.relaysTotal, 3u);
  EXPECT_EQ(two.bytesToBackend, 300u);
  EXPECT_EQ(two.bytesToClient, 3000u);
  EXPECT_EQ(l.backends[2].address, "10.0.0.3:990");
  EXPECT_TRUE(l.backends[2].waiting);
  EXPECT_EQ(l.backends[2].share, 0);
  EXPECT_EQ(l.backends[3].address, "10.0.0.5:990");
  EXPECT_TRUE(l.backends[3].withdrawn);
  EXPECT_FALSE(l.backends[3].removed);
  EXPECT_EQ(l.backends[4].address, "10.0.0.9:990");
  EXPECT_TRUE(l.backends[4].removed);
  EXPECT_FALSE(l.backends[4].withdrawn);
  EXPECT_EQ(l.backends[4].connectFailures, 2u);
  EXPECT_EQ(l.backends[4].relaysTotal, 2u);
}

// Every text a backend or a client supplied, markup and bytes that are not UTF-8 included.
StatusSnapshot hostileSnapshot(const std::string& text) {
  StatusSnapshot s;
  s.version = "1.0";
  s.relayPath = "epoll";
  s.settings = {{"ListenerAddress", text}};
  // The rule is one string with listen and backend parted by a comma. The JSON test expects both
  // halves back, so a text passed in there must not hold a comma itself.
  s.controlConnections = {{text, 1, 2, {text + "," + text}}};
  ListenStatus l{text, "FTP", true, false, {}};
  l.backends.push_back(BackendStatus{.address = text, .share = 0.5});
  s.listens = {l};
  s.dataListeners = {{text, text, text, 3}};
  s.recentErrors = {"2026-01-01 00:00:00 [ERROR] " + text};
  // Two adjoining stretches: 900 to 10 seconds ago at 5 bytes per second, then 10 to 0 seconds ago
  // at 50.
  s.throughput = {{text, {{900, 10, 5}, {10, 0, 50}}}};
  return s;
}

TEST(StatusPage, TextsFromOutsideStayTextInHtmlAndJson) {
  // Each text tries to break out of a different place: element content, a quoted attribute, a
  // style value, enclosing elements, and a JSON string by way of a backslash, a quote and control
  // characters.
  const std::string hostile[] = {
      "<script>alert(1)</script>",
      "\"><img src=x onerror=alert(1)>",
      "'; background:url(//x)",
      "a&amp;b</title></style></svg><svg onload=alert(1)>",
      "\\\"\n\t\x01",
  };
  // Same snapshot shape with a harmless text, which gives the number of opening angle brackets the
  // page writes by itself.
  const std::string plain = statusHtml(hostileSnapshot("plain"), 10);
  for (const std::string& text : hostile) {
    SCOPED_TRACE(text);
    const StatusSnapshot s = hostileSnapshot(text);
    const std::string page = statusHtml(s, 10);
    for (const char* raw : {"<script", "<img", "<svg onload", "</title></style>"}) {
      EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    }
    // Not one tag more than the page has around a plain text.
    EXPECT_EQ(std::count(page.begin(), page.end(), '<'),
              std::count(plain.begin(), plain.end(), '<'));

    const std::string body = statusJson(s);
    // JSON would allow this character in a string, but here it must be escaped, and in a way that
    // parsing undoes, since the comparisons below want the exact text back.
    EXPECT_EQ(body.find('<'), std::string::npos);
    const auto json = nlohmann::json::parse(body);
    EXPECT_EQ(json["listens"][0]["address"], text);
    EXPECT_EQ(json["listens"][0]["backends"][0]["address"], text);
    EXPECT_EQ(json["controlConnections"][0]["rules"][0]["listen"], text);
    EXPECT_EQ(json["controlConnections"][0]["rules"][0]["backend"], text);
    EXPECT_EQ(json["dataListeners"][0]["expectedPeer"], text);
    EXPECT_EQ(json["gateway"]["settings"]["ListenerAddress"], text);
    EXPECT_EQ(json["throughput"][0]["backend"], text);
  }
}

// A byte that is not UTF-8 would make the JSON unreadable for every script.
TEST(StatusPage, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  // Valid sequences of two, three and four bytes pass unchanged. In the invalid ones each byte
  // gets its own replacement: ED A0 80 would decode to U+D800 and yields three, F4 90 80 80 would
  // be U+110000 and yields four.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + replacement + "z"},
      {"\xC3", replacement},                                                        // cut short
      {"\xC0\xAF", replacement + replacement},                                      // overlong
      {"\xED\xA0\x80", replacement + replacement + replacement},                    // a surrogate
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // > U+10FFFF
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(validUtf8(in), want) << in;
    // The parser rejects invalid UTF-8 by throwing, so this also fails if statusJson lets a raw
    // byte through.
    EXPECT_EQ(nlohmann::json::parse(statusJson(hostileSnapshot(in)))["listens"][0]["address"],
              want);
  }
}

TEST(StatusPage, RefreshComesFromTheAddressWithinBounds) {
  // Both ends, 0 and 3600, are accepted. A value outside is not clamped: 3601 gives the default,
  // not 3600, and 5s is refused whole instead of being read as 5.
  const std::pair<std::optional<std::string>, int> cases[] = {
      {std::nullopt, kDefaultRefreshSeconds},
      {"0", 0},
      {"5", 5},
      {"3600", 3600},
      {"3601", kDefaultRefreshSeconds},
      {"-1", kDefaultRefreshSeconds},
      {"5s", kDefaultRefreshSeconds},
      {"", kDefaultRefreshSeconds},
  };
  for (const auto& [parameter, want] : cases) {
    EXPECT_EQ(refreshSeconds(parameter), want) << parameter.value_or("(none)");
  }
  const StatusSnapshot s = hostileSnapshot("x");
  EXPECT_NE(statusHtml(s, 7).find("<meta http-equiv=\"refresh\" content=\"7\">"),
            std::string::npos);
  // Zero turns the refresh off by leaving the tag out; a tag with content 0 would make the browser
  // reload without pause.
  EXPECT_EQ(statusHtml(s, 0).find("http-equiv=\"refresh\""), std::string::npos);
}

}  // namespace
}  // namespace zgw
