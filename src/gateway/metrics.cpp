/*
 * Renders the gateway's figures as one Prometheus text page. renderMetrics appends family after
 * family to an Exposition, where family sets the name that the following sample calls use, so a
 * family must be opened before its samples. Relay and listen figures are fetched once as lists and
 * looped over per family, while the other figures are read one by one, so the page is not a
 * picture of a single instant.
 */
#include "gateway/metrics.h"

#include <cstdint>
#include <vector>

#include "control/control_state.h"
#include "forward/registry.h"
#include "forward/traffic.h"
#include "log/logger.h"

namespace zgw {
namespace {

// Escapes backslash, double quote and newline, which would otherwise break the quoted value or the
// line. The text a"b becomes a\"b, and a newline becomes a backslash followed by n.
std::string labelValue(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c == '\n' ? std::string("\\n") : std::string(1, c);
  }
  return out;
}

// Collects the page's text. Both calls return the object, so samples can be chained onto their
// family.
class Exposition {
 public:
  // The help text is written as it stands, so it must hold no newline.
  Exposition& family(const char* name, const char* type, const char* help) {
    name_ = name;
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    return *this;
  }
  // Labels arrive ready-made, with their values already escaped. For a family named x, the value 3
  // with the label a="b" gives x{a="b"} 3, and without labels x 3.
  template <class Integer>
  Exposition& sample(Integer value, const std::string& labels = {}) {
    text_ +=
        name_ + (labels.empty() ? "" : "{" + labels + "}") + " " + std::to_string(value) + "\n";
    return *this;
  }
  // Callable only on an rvalue, because it moves the text out and leaves the object spent.
  std::string text() && { return std::move(text_); }

 private:
  std::string name_;
  std::string text_;
};

std::string listenLabel(const std::string& listen) {
  return "listen=\"" + labelValue(listen) + "\"";
}

// Shared by the relay series and the withdrawn backends, so both use the same label names and can
// be matched in queries.
std::string pairLabels(const std::string& listen, const std::string& backend) {
  return listenLabel(listen) + ",backend=\"" + labelValue(backend) + "\"";
}

std::string seriesLabels(const RelaySeries& s) {
  return pairLabels(s.listen, s.backend);
}

void relayFamilies(Exposition& out) {
  // One snapshot serves the four families, so their figures agree and the books are locked for a
  // single pass. The format wants a family's samples together, hence a loop per family rather than
  // per series. Before the first relay, the families have their HELP and TYPE lines but no
  // samples.
  const std::vector<RelaySeries> all = relaySeries();
  out.family("zorvel_gateway_relays_open", "gauge", "Relays not yet ended.");
  for (const auto& s : all) out.sample(s.open, seriesLabels(s));
  out.family("zorvel_gateway_relays_total", "counter",
             "Relays started, from the moment a backend was chosen for the client.");
  for (const auto& s : all) out.sample(s.total, seriesLabels(s));
  out.family("zorvel_gateway_relayed_bytes_total", "counter",
             "Bytes relayed, by direction (client_to_backend or backend_to_client).");
  for (const auto& s : all) {
    // Two samples per series share the family and differ in the direction label, so summing over
    // it gives the bytes both ways.
    out.sample(s.bytesUp, seriesLabels(s) + ",direction=\"client_to_backend\"");
    out.sample(s.bytesDown, seriesLabels(s) + ",direction=\"backend_to_client\"");
  }
  out.family("zorvel_gateway_backend_connect_failures_total", "counter",
             "Relays whose backend could not be reached.");
  for (const auto& s : all) out.sample(s.connectFailures, seriesLabels(s));
}

// An address keeps its series at 0 while backends withdrawn there stay registered: clients of
// it are refused until one comes back.
void listenFamilies(Exposition& out, const Registry& registry) {
  const std::vector<Registry::ListenFigures> all = registry.listenFigures();
  out.family("zorvel_gateway_listen_backends", "gauge",
             "Backends serving each listen address; 0 while it has none but withdrawn ones.");
  for (const auto& a : all) out.sample(a.backends, listenLabel(a.listen));
  out.family("zorvel_gateway_backend_withdrawn", "gauge",
             "1 for each backend withdrawn after failed connects while its rule stays registered.");
  // A backend that is not withdrawn has no sample here, rather than one at 0.
  for (const auto& a : all) {
    for (const auto& backend : a.withdrawn) out.sample(1, pairLabels(a.listen, backend));
  }
}

// Names a counter by pointer to member, so the table can be constant and is applied to a
// registry's counts when the page is rendered.
struct EventCounter {
  const char* name;
  const char* help;
  const std::atomic<std::uint64_t> ForwardCounts::*value;
};

// A new row is enough to export another ForwardCounts counter of this type.
const EventCounter kEventCounters[] = {
    {"zorvel_gateway_backends_withdrawn_total",
     "Backends withdrawn from a listener after failed connects.",
     &ForwardCounts::backendsWithdrawn},
    {"zorvel_gateway_data_listeners_opened_total", "FTP data-channel listeners opened.",
     &ForwardCounts::dataListenersOpened},
    {"zorvel_gateway_data_listeners_timed_out_total",
     "FTP data-channel listeners that no connection reached in time.",
     &ForwardCounts::dataListenersTimedOut},
    {"zorvel_gateway_data_listeners_wrong_peer_total",
     "FTP data-channel connections refused because they came from another address.",
     &ForwardCounts::dataWrongPeers},
};

}  // namespace

std::string renderMetrics(const Registry& registry, const ControlCounts& control,
                          std::int64_t startTime, const Logger& logger) {
  Exposition out;
  // ZGW_VERSION must be a string literal, since it is joined to its neighbours at compile time; it
  // does not pass through labelValue.
  out.family("zorvel_gateway_build_info", "gauge", "The gateway's version, always 1.")
      .sample(1, "version=\"" ZGW_VERSION "\"");
  out.family("zorvel_gateway_start_time_seconds", "gauge", "Start time, in seconds since 1970.")
      .sample(startTime);
  out.family("zorvel_gateway_listeners_open", "gauge", "Gateway listeners open.")
      .sample(registry.listenerCount());
  out.family("zorvel_gateway_standbys_waiting", "gauge", "Failover rules standing by.")
      .sample(registry.standbyCount());
  listenFamilies(out, registry);
  out.family("zorvel_gateway_control_connections_open", "gauge", "Control connections open.")
      .sample(control.connections.load());
  // Both results are written even at 0, so the two series exist from the first page on.
  out.family("zorvel_gateway_control_logins_total", "counter",
             "Control logins, by result (succeeded, or failed at the call-back or password).")
      .sample(control.loginsSucceeded.load(), "result=\"succeeded\"")
      .sample(control.loginsFailed.load(), "result=\"failed\"");
  out.family("zorvel_gateway_callbacks_running", "gauge", "Login call-backs under way.")
      .sample(control.callbacksRunning.load());
  relayFamilies(out);
  out.family("zorvel_gateway_sessions_total", "counter",
             "Sessions counted: FTP, FTPS and SFTP clients and HTTP login reports.")
      .sample(registry.counts.sessions.load());
  for (const EventCounter& counter : kEventCounters) {
    // The parentheses are needed: without them .load() would apply to the member pointer itself,
    // before .* picks the counter.
    out.family(counter.name, "counter", counter.help)
        .sample((registry.counts.*counter.value).load());
  }
  out.family("zorvel_gateway_log_lines_dropped_total", "counter",
             "Log lines dropped because the log queue stayed full.")
      .sample(logger.droppedLines());
  // The move is what allows the rvalue-only text() to be called on a named object.
  return std::move(out).text();
}

}  // namespace zgw
