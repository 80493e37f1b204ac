#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "control/commands.h"
#include "control/control_conn.h"

namespace zgw {

/// A rule's two endpoint texts, as ADDP and DELP form them from fields 1 to 4.
struct RuleAddresses {
  std::string listenAddress;
  std::string backendAddress;
};

/// Rules one control connection may hold: registered entries, and rule tasks still running
/// (listeners it opened, failover rules standing by, data channels).
inline constexpr std::size_t kMaxRulesPerConn = 4096;

/// What one ADDP asks for.
struct AddRequest {
  RuleAddresses addresses;
  int protocol = 1;
  /// Protocols 1 to 5: field 6 is exactly "1".
  bool failover = false;
  /// Protocol 6: field 6, the data connection's expected peer, and whether it differs from the
  /// control peer (passive mode) or equals it (active mode).
  std::string expectedPeer;
  bool passive = false;
};

/// The six fields of ADDP taken apart for the peer `conn`; nullopt unless there are six.
std::optional<AddRequest> parseAddp(std::string_view argument, const controlConn& conn);
/// The four fields of DELP; nullopt unless there are four.
std::optional<RuleAddresses> parseDelp(std::string_view argument, const controlConn& conn);

/// ADDP of a logged-in connection: starts the rule's task on a new strand and answers at once.
/// Refuses arguments with control bytes, and rules beyond `kMaxRulesPerConn`.
std::string addRule(std::string_view argument, const std::shared_ptr<controlConn>& conn,
                    SessionContext& ctx);
/// DELP of a logged-in connection: withdraws the backend and the connection's entry. Refuses
/// arguments with control bytes.
std::string deleteRule(std::string_view argument, controlConn& conn, SessionContext& ctx);

}  // namespace zgw
