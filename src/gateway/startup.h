#pragma once

namespace zgw {

class StartupReport;

/// The entry point: refuses to start without settings.xml, then runs the gateway in this
/// process, hands the process to the service manager, or ends because the gateway already runs.
/// Returns the exit code: 1 without settings.xml or after a start that failed in service mode,
/// 0 otherwise; returns only when the process is to end.
int gatewayMain(int argc, char** argv);

/// Brings the gateway up from `globals().programDir`, tells `report` once the control port
/// listens or that the gateway cannot run (exit code 1, log flushed), and waits for the life of
/// the process; it never returns.
[[noreturn]] void main_loop(StartupReport& report);

}  // namespace zgw
