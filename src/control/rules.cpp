#include "control/rules.h"

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "control/command_text.h"
#include "forward/passive.h"
#include "forward/proxy_server.h"
#include "forward/rule_listen.h"
#include "log/logger.h"
#include "net/endpoint.h"

namespace zgw {
namespace {

constexpr int kDataChannel = 6;

// Fields 1 to 4 of ADDP and DELP. "*" (and, for the backend only, "All IPv4 addresses") stands
// for the control peer and for all local addresses. The peer is dialled with its zone, and an
// IPv6 peer is bracketed so that the endpoint text still splits at its last colon.
RuleAddresses addressesOf(const std::vector<std::string>& f, const controlConn& conn) {
  RuleAddresses out;
  if (f[0] == "*" || f[0] == kAllIpv4Host) {
    out.backendAddress = joinHostPort(conn.remoteDialHost, f[1]);
  } else {
    out.backendAddress = f[0] + ":" + f[1];
  }
  out.listenAddress = (f[2] == "*" ? std::string() : f[2]) + ":" + f[3];
  return out;
}

// One place among the connection's running rule tasks, held by the task's frame.
class RunningRule {
 public:
  explicit RunningRule(std::shared_ptr<controlConn> conn) : conn_(std::move(conn)) {
    ++conn_->runningRules;
  }
  RunningRule(RunningRule&& other) noexcept = default;
  RunningRule& operator=(RunningRule&&) = delete;
  ~RunningRule() {
    if (conn_) --conn_->runningRules;
  }

 private:
  std::shared_ptr<controlConn> conn_;
};

asio::awaitable<void> counted(asio::awaitable<void> task, RunningRule /*place*/) {
  co_await std::move(task);
}

bool holdsMaxRules(const controlConn& conn) {
  return conn.size() >= kMaxRulesPerConn || conn.runningRules >= kMaxRulesPerConn;
}

int protocolOf(std::string_view field) {
  const auto value = parseSignedDecimal(field);
  return value && *value >= 1 && *value <= kDataChannel ? static_cast<int>(*value) : 1;
}

}  // namespace

std::optional<AddRequest> parseAddp(std::string_view argument, const controlConn& conn) {
  const std::vector<std::string> f = splitFields(argument);
  if (f.size() != 6) return std::nullopt;
  AddRequest out;
  out.addresses = addressesOf(f, conn);
  out.protocol = protocolOf(f[4]);
  if (out.protocol == kDataChannel) {
    out.expectedPeer = f[5];
    out.passive = f[5] != conn.remoteIp;
  } else {
    out.failover = f[5] == "1";
  }
  return out;
}

std::optional<RuleAddresses> parseDelp(std::string_view argument, const controlConn& conn) {
  const std::vector<std::string> f = splitFields(argument);
  if (f.size() != 4) return std::nullopt;
  return addressesOf(f, conn);
}

std::string addRule(std::string_view argument, const std::shared_ptr<controlConn>& conn,
                    SessionContext& ctx) {
  conn->lastCmd = "ADDP";
  // The hosts go into log lines.
  if (hasControlByte(argument)) return "FAIL";
  auto rule = parseAddp(argument, *conn);
  if (!rule) return "FAIL";
  if (holdsMaxRules(*conn)) {
    gatewayLogger().Write("[ERROR] ZorvelFTP control " + conn->remoteAddress + " already holds " +
                          std::to_string(kMaxRulesPerConn) + " rules; ADDP refused");
    return "FAIL";
  }
  // The task runs beside the session; what becomes of the listener it reports in the log.
  auto strand = asio::make_strand(ctx.executor);
  if (rule->protocol == kDataChannel) {
    asio::co_spawn(strand,
                   counted(proxyPassiveMode(ctx.registry, std::move(rule->addresses.listenAddress),
                                            std::move(rule->addresses.backendAddress),
                                            std::move(rule->expectedPeer), rule->passive,
                                            ctx.settings.dataChannelTimeout),
                           RunningRule(conn)),
                   r);
  } else {
    asio::co_spawn(
        strand,
        counted(proxyServer(ctx.registry, std::move(rule->addresses.listenAddress),
                            std::move(rule->addresses.backendAddress), rule->protocol,
                            rule->failover, [conn](std::string entry) { conn->append(entry); }),
                RunningRule(conn)),
        r);
  }
  return "OK";
}

std::string deleteRule(std::string_view argument, controlConn& conn, SessionContext& ctx) {
  conn.lastCmd = "DELP";
  if (hasControlByte(argument)) return "FAIL";
  const auto rule = parseDelp(argument, conn);
  if (!rule) return "FAIL";
  // DelProxy takes the registry's locks, so the record's lock is not held around it.
  if (ctx.registry.DelProxy(rule->listenAddress, rule->backendAddress)) {
    conn.remove(rule->listenAddress + "," + rule->backendAddress);
  }
  return "OK";
}

}  // namespace zgw
