// The status page's JSON form, for scripts.
#include <charconv>
#include <cmath>
#include <cstdio>

#include "gateway/status_page.h"

namespace zgw {
namespace {

// Writes one JSON value; commas are placed from the nesting, so callers only name the parts.
class JsonOut {
 public:
  // A bracket is itself a value, so it may need a comma before it; the first part inside must not
  // have one.
  JsonOut& open(char bracket) {
    comma();
    text_ += bracket;
    first_ = true;
    return *this;
  }
  // Whatever follows is a sibling of the container just closed, so it needs a comma. That is why
  // one flag is enough and no stack of nesting levels is kept.
  JsonOut& close(char bracket) {
    text_ += bracket;
    first_ = false;
    return *this;
  }
  // The name is written as it stands, so it must hold no quote, backslash or control character.
  // The flag is set again so that the value after the colon gets no comma.
  JsonOut& key(const char* name) {
    comma();
    text_ += '"';
    text_ += name;
    text_ += "\":";
    first_ = true;
    return *this;
  }
  JsonOut& string(std::string_view value) {
    comma();
    escape(value);
    return *this;
  }
  JsonOut& boolean(bool value) { return raw(value ? "true" : "false"); }
  // Integers are written in full; a reader that keeps numbers as doubles loses exactness above
  // 2^53.
  template <class Integer>
  JsonOut& integer(Integer value) {
    return raw(std::to_string(value));
  }
  // Six significant digits, without regard to the locale: 1234567 becomes 1.23457e+06. JSON has no
  // infinity or NaN, so those are written as 0.
  JsonOut& real(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, std::isfinite(value) ? value : 0.0,
                                   std::chars_format::general, 6);
    return raw(std::string(text, end.ptr));
  }
  // Callable only on an expiring writer, since it moves the text out and leaves nothing to go on
  // with.
  std::string text() && { return std::move(text_); }

 private:
  // The value must already be valid JSON, because nothing is escaped here.
  JsonOut& raw(const std::string& value) {
    comma();
    text_ += value;
    return *this;
  }
  void comma() {
    if (!first_) text_ += ',';
    first_ = false;
  }
  // Markup characters are escaped too, so that the text stays inert wherever it is pasted.
  void escape(std::string_view value) {
    text_ += '"';
    for (const char c : validUtf8(value)) {
      // Taken as unsigned, since a signed char would make the bytes of multi-byte characters
      // negative and they would pass for control characters.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += c;
      } else if (byte < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'') {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
        text_ += escaped;
      } else {
        text_ += c;
      }
    }
    text_ += '"';
  }

  std::string text_;
  // True when the next part opens a container or follows a key. For a:1 and b:2 in an object it
  // goes true, false after 1, so the comma comes before "b".
  bool first_ = true;
};

void gateway(JsonOut& out, const StatusSnapshot& s) {
  out.key("gateway").open('{');
  out.key("version").string(s.version);
  out.key("now").integer(s.now);
  out.key("startTime").integer(s.startTime);
  out.key("uptimeSeconds").integer(s.now - s.startTime);
  out.key("relayPath").string(s.relayPath);
  out.key("settings").open('{');
  for (const auto& [name, value] : s.settings) out.key(name.c_str()).string(value);
  out.close('}');
  out.key("controlConnectionsOpen").integer(s.controlConnectionsOpen);
  out.key("loginsSucceeded").integer(s.loginsSucceeded);
  out.key("loginsFailed").integer(s.loginsFailed);
  out.key("sessions").integer(s.sessions);
  out.key("logLinesDropped").integer(s.logLinesDropped);
  out.close('}');
}

// Adds members to the object the caller has open, so backends and data channels use the same
// names. The five figures share one type, so only their order tells them apart.
void relayFigures(JsonOut& out, std::uint64_t open, std::uint64_t total, std::uint64_t up,
                  std::uint64_t down, std::uint64_t failures) {
  out.key("relaysOpen").integer(open);
  out.key("relaysTotal").integer(total);
  out.key("bytesToBackend").integer(up);
  out.key("bytesToClient").integer(down);
  out.key("connectFailures").integer(failures);
}

void listens(JsonOut& out, const StatusSnapshot& s) {
  out.key("listens").open('[');
  for (const ListenStatus& l : s.listens) {
    out.open('{');
    out.key("address").string(l.address);
    out.key("protocol").string(l.protocol);
    out.key("open").boolean(l.open);
    out.key("failoverWaiting").boolean(l.failoverWaiting);
    out.key("backends").open('[');
    for (const BackendStatus& b : l.backends) {
      out.open('{');
      out.key("address").string(b.address);
      out.key("share").real(b.share);
      out.key("withdrawn").boolean(b.withdrawn);
      out.key("removed").boolean(b.removed);
      out.key("waiting").boolean(b.waiting);
      relayFigures(out, b.relaysOpen, b.relaysTotal, b.bytesToBackend, b.bytesToClient,
                   b.connectFailures);
      out.close('}');
    }
    out.close(']').close('}');
  }
  out.close(']');
}

void controlConnections(JsonOut& out, const StatusSnapshot& s) {
  out.key("controlConnections").open('[');
  for (const ControlConnStatus& c : s.controlConnections) {
    out.open('{');
    out.key("address").string(c.address);
    out.key("loggedInAt").integer(c.loggedInAt);
    out.key("lastCommandAt").integer(c.lastCommandAt);
    out.key("rules").open('[');
    for (const std::string& rule : c.rules) {
      // Splits at the first comma: "a,b" gives listen a and backend b. Without a comma the whole
      // text is the listen address and the backend is empty.
      const std::size_t comma = rule.find(',');
      out.open('{');
      out.key("listen").string(rule.substr(0, comma));
      out.key("backend").string(comma == std::string::npos ? "" : rule.substr(comma + 1));
      out.close('}');
    }
    out.close(']').close('}');
  }
  out.close(']');
}

// Writes two members of the top object: the summed figures and the list of waiting listeners.
void dataChannels(JsonOut& out, const StatusSnapshot& s) {
  const RelaySeries& d = s.dataChannels;
  out.key("dataChannels").open('{');
  relayFigures(out, d.open, d.total, d.bytesUp, d.bytesDown, d.connectFailures);
  out.close('}');
  out.key("dataListeners").open('[');
  for (const DataListenerStatus& w : s.dataListeners) {
    out.open('{');
    out.key("listen").string(w.listenAddress);
    out.key("target").string(w.targetAddress);
    out.key("expectedPeer").string(w.expectedPeer);
    out.key("remainingSeconds").real(w.remainingSeconds);
    out.close('}');
  }
  out.close(']');
}

void throughput(JsonOut& out, const StatusSnapshot& s) {
  out.key("throughput").open('[');
  for (const BackendThroughput& b : s.throughput) {
    out.open('{').key("backend").string(b.backend).key("points").open('[');
    // Triples rather than objects: at a thousand backends the names would be most of the answer.
    for (const RatePoint& p : b.points) {
      // The older end comes first: [20,10,512] means 512 bytes per second from 20 to 10 seconds
      // ago.
      out.open('[').real(p.fromSecondsAgo).real(p.toSecondsAgo).real(p.bytesPerSecond).close(']');
    }
    out.close(']').close('}');
  }
  out.close(']');
}

}  // namespace

// Each helper adds whole members to the object opened here and closes what it opens, so the
// brackets balance whatever lists are empty.
std::string statusJson(const StatusSnapshot& status) {
  JsonOut out;
  out.open('{');
  gateway(out, status);
  controlConnections(out, status);
  listens(out, status);
  dataChannels(out, status);
  out.key("recentErrors").open('[');
  for (const std::string& line : status.recentErrors) out.string(line);
  out.close(']');
  throughput(out, status);
  out.close('}');
  return std::move(out).text() + "\n";
}

}  // namespace zgw
