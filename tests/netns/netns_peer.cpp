// The backends and clients of a farm behind two gateways, for tests/netns/failover_test. Each
// mode runs inside one of that test's network namespaces.
//
// netns_peer backends <gateway> <control port> <password> <listen port> <data address>...
//   One backend per data address (IPv4 "host:port"). It keeps a control connection to
//   <gateway>, logs in and registers an HTTP rule for <gateway>:<listen port>; when the
//   connection drops it logs in and registers again, as a backend's control client does.
//   Every relayed client is answered with "<data address> <client address of the preamble>".
//   Prints "registered <data address>" and "dropped <data address>"; ends after kLifetime.
//
// netns_peer probe <gateway> <listen port> <source> <wait s> <since ns>
//   Tries a client from <source> every 50 ms until one gets a relayed answer, for up to
//   <wait s>; prints the answer and "failover_ms <n>", the time from <since ns> (Unix time in
//   nanoseconds) to the answer. Fails when none comes.
//
// netns_peer clients <gateway> <listen port> <members> <source>...
//   One client from each source address; prints "<source> <data address>" for each. <members>
//   are the backends' data addresses, comma-separated: every client must reach the one the
//   ring picks for its address, and the preamble must name that address. Fails when a client
//   gets no answer or a wrong one.

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend_peer.h"
#include "eventually.h"
#include "net/endpoint.h"
#include "ring/consistent.h"

namespace {

using namespace std::chrono_literals;
using zgw::test::within;

// A peer left behind by a test that was killed before its clean-up still ends.
constexpr auto kLifetime = 10min;
constexpr int kHttpRule = 3;

std::mutex outputLock;  // keeps the lines of the backends' threads whole

void say(const std::string& line) {
  const std::lock_guard lock(outputLock);
  std::cout << line << std::endl;
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) items.push_back(item);
  return items;
}

struct Gateway {
  std::string host;
  unsigned short controlPort;
  std::string password;
  unsigned short listenPort;
};

[[noreturn]] void answerRelays(zgw::test::PeerListener& data) {
  for (;;) {
    auto accepted = data.acceptWithPreamble(1s);
    if (!accepted) continue;  // no client this second, or one that went before its preamble
    auto& [conn, preamble] = *accepted;
    preamble.erase(preamble.find_last_not_of('\0') + 1);
    try {
      conn.send(data.address() + " " + preamble + "\n");
    } catch (const std::exception&) {
      // A client that went before its answer.
    }
  }
}

[[noreturn]] void keepRegistered(const Gateway& gateway, const zgw::test::PeerListener& data) {
  for (;;) {
    bool registered = false;
    try {
      // The gateway calls back the address this connection comes from, whichever it is.
      zgw::test::BackendPeer peer({.host = gateway.host,
                                   .controlPort = gateway.controlPort,
                                   .password = gateway.password,
                                   .callbackHost = "0.0.0.0"},
                                  within(1s));
      peer.login(within(5s));
      const std::string reply =
          peer.addRule(gateway.host, gateway.listenPort, data, kHttpRule, "0", within(5s));
      if (reply != "OK") throw std::runtime_error("ADDP answered " + reply);
      registered = true;
      say("registered " + data.address());
      // A killed gateway's machine closes the connection. After the address has moved away
      // from a gateway that still runs, the KEEP meets the new holder's reset or no answer.
      while (!peer.waitForClose(within(1s))) peer.command("KEEP", within(2s));
    } catch (const std::exception&) {
      // Nobody holds the address at the moment, or its gateway does not listen yet.
    }
    if (registered) say("dropped " + data.address());
    std::this_thread::sleep_for(100ms);
  }
}

int runBackends(const Gateway& gateway, const std::vector<std::string>& addresses) {
  std::vector<std::unique_ptr<zgw::test::PeerListener>> backends;
  for (const auto& address : addresses) {
    const auto parts = zgw::splitEndpoint(address);
    if (!parts) throw std::invalid_argument("bad data address " + address);
    backends.push_back(std::make_unique<zgw::test::PeerListener>(
        parts->host, true, static_cast<unsigned short>(std::stoi(parts->port))));
  }
  for (auto& backend : backends) {
    std::thread(answerRelays, std::ref(*backend)).detach();
    std::thread(keepRegistered, std::cref(gateway), std::cref(*backend)).detach();
  }
  std::this_thread::sleep_for(kLifetime);
  // The threads never return: end without running destructors under them.
  std::cout.flush();
  std::_Exit(0);
}

// The relayed answer to one client from `source`, or nothing when there is none.
std::optional<std::string> relayOnce(const std::string& gateway, unsigned short port,
                                     const std::string& source) {
  try {
    auto conn = zgw::test::Peer::connectTo(port, gateway, source, 500ms);
    const auto deadline = within(2s);
    std::string reply;
    while (conn.connected() && reply.find('\n') == std::string::npos) {
      const std::string got = conn.readSome(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (got.empty()) return std::nullopt;
      reply += got;
    }
    if (!conn.connected()) return std::nullopt;
    reply.erase(reply.find('\n'));
    return reply;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int runProbe(const std::string& gateway, unsigned short port, const std::string& source,
             std::chrono::seconds wait, long long sinceNs) {
  decltype(relayOnce(gateway, port, source)) reply;
  zgw::test::eventually([&] { return (reply = relayOnce(gateway, port, source)).has_value(); },
                        wait, 50ms);
  if (!reply) {
    say(source + " no answer");
    return 1;
  }
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  say(*reply);
  say("failover_ms " + std::to_string((now - sinceNs) / 1'000'000));
  return 0;
}

int runClients(const std::string& gateway, unsigned short port, const std::string& members,
               const std::vector<std::string>& sources) {
  zgw::Consistent ring;
  for (const auto& member : splitList(members)) ring.Add(member);
  bool ok = true;
  for (const auto& source : sources) {
    const auto reply = relayOnce(gateway, port, source);
    if (!reply) {
      say(source + " no answer");
      ok = false;
      continue;
    }
    const std::string want = ring.Get(source).value_or("");
    say(source + " " + reply->substr(0, reply->find(' ')));
    if (*reply != want + " " + source) {
      say("  expected \"" + want + " " + source + "\", got \"" + *reply + "\"");
      ok = false;
    }
  }
  return ok ? 0 : 1;
}

unsigned short portOf(const char* text) {
  return static_cast<unsigned short>(std::stoi(text));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "backends" && argc >= 7) {
      return runBackends({argv[2], portOf(argv[3]), argv[4], portOf(argv[5])},
                         {argv + 6, argv + argc});
    }
    if (mode == "probe" && argc == 7) {
      return runProbe(argv[2], portOf(argv[3]), argv[4], std::chrono::seconds(std::stoi(argv[5])),
                      std::stoll(argv[6]));
    }
    if (mode == "clients" && argc >= 6) {
      return runClients(argv[2], portOf(argv[3]), argv[4], {argv + 5, argv + argc});
    }
  } catch (const std::exception& e) {
    std::cerr << "netns_peer: " << e.what() << "\n";
    return 2;
  }
  std::cerr << "usage: netns_peer backends <gateway> <control port> <password> <listen port> "
               "<data address>...\n"
               "       netns_peer probe <gateway> <listen port> <source> <wait s> <since ns>\n"
               "       netns_peer clients <gateway> <listen port> <members> <source>...\n";
  return 2;
}
