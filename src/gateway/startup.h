#pragma once

namespace zgw {

/// The entry point: refuses to start without settings.xml, then runs the gateway in this
/// process, hands the process to the service manager, or ends because the gateway already runs.
/// Returns the exit code, which is always 0; returns only when the process is to end.
int gatewayMain(int argc, char** argv);

/// Brings the gateway up from `globals().programDir` and waits for the life of the process; it
/// never returns.
[[noreturn]] void main_loop();

}  // namespace zgw
