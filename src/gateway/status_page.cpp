/*
 * Renders a status snapshot as one HTML page, built as a string from sections that each return a
 * finished fragment. Text from the snapshot passes through the escaping helper where a section
 * inserts it, and that helper first repairs the UTF-8; numbers and fixed labels go in directly.
 * Rates are drawn as inline SVG step graphs, so the page needs no script. The UTF-8 repair and the
 * parsing of the reload period are also offered to other code, and neither keeps any state.
 */
#include "gateway/status_page.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "log/logger.h"

namespace zgw {
namespace {

// In seconds. A longer period is not cut down to this but gives the default.
constexpr int kLongestRefresh = 3600;
// The window of the graphs in seconds. The headings and the graph titles spell out 15 minutes as
// text, so they have to change together with it.
constexpr double kGraphSeconds = 15 * 60;
constexpr int kGraphWidth = 240;
constexpr int kGraphHeight = 40;

// The class names here are the ones the sections and tag() write, so a rename has to be made in
// both places.
constexpr const char* kStyle =
    "body{font:14px/1.45 system-ui,sans-serif;margin:0 auto;max-width:80rem;padding:0 .75rem "
    "1.5rem;color:#1c2430;background:#f5f6f8}"
    "h1{font-size:1.3rem;margin:1rem 0 .5rem}h2{font-size:1.08rem;margin:1.6rem 0 .5rem}"
    "h3{font-size:.98rem;margin:1rem 0 .3rem;word-break:break-all}"
    ".wrap{overflow-x:auto;-webkit-overflow-scrolling:touch}"
    "table{border-collapse:collapse;background:#fff;width:100%}"
    "th,td{padding:.3rem .55rem;border-bottom:1px solid #e1e4e9;text-align:left;"
    "vertical-align:top;white-space:nowrap}"
    "th{background:#eceef2;font-weight:600}td.n{text-align:right;font-variant-numeric:tabular-nums}"
    "td.w{white-space:normal;word-break:break-all}"
    ".tag{display:inline-block;padding:0 .4rem;border-radius:.6rem;font-size:.8rem;color:#fff}"
    ".ok{background:#15803d}.bad{background:#b91c1c}.wait{background:#b45309}.off{background:#"
    "6b7280}"
    "dl{display:grid;grid-template-columns:max-content 1fr;gap:.15rem 1rem;margin:0}"
    "dt{color:#4b5563}dd{margin:0;word-break:break-all}"
    "pre{background:#fff;padding:.5rem;white-space:pre-wrap;word-break:break-all;margin:0}"
    "svg{display:block;background:#f8fafc}polyline{fill:none;stroke:#2563eb;stroke-width:1.5}"
    ".muted{color:#6b7280}"
    "@media(max-width:40rem){body{font-size:13px;padding:0 .4rem 1rem}th,td{padding:.25rem "
    ".35rem}dl{grid-template-columns:1fr}dd{margin-bottom:.3rem}}";

// Encodes one code point in one to four bytes: U+20AC becomes E2 82 AC. It does not check its
// input; validUtf8 passes only values up to U+10FFFF that are not surrogates.
void appendCodePoint(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Escapes for element text and for quoted attributes alike. Apply it exactly once to a text, since
// a second pass would turn &lt; into &amp;lt; and the reader would see the entity.
std::string html(std::string_view text) {
  std::string out;
  for (const char c : validUtf8(text)) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fixed-point with `decimals` places; the page formats some hundred thousand of them at scale.
std::string number(double value, int decimals) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, std::isfinite(value) ? value : 0.0,
                                 std::chars_format::fixed, decimals);
  // A value too long for the buffer, such as 1e40, gives an empty string, because the buffer's
  // content is unspecified after a failed conversion.
  return std::string(text, end.ec == std::errc() ? end.ptr : text);
}

// Divides by 1024 until the value is below it or the units run out: 1023 gives "1023 B", 1536
// gives "1.5 KiB", and anything beyond PiB stays in PiB.
std::string bytesText(double bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 5) {
    bytes /= 1024;
    ++unit;
  }
  return (unit == 0 ? number(bytes, 0) : number(bytes, 1)) + " " + units[unit];
}

std::string timeText(std::int64_t seconds) {
  // Zero stands for something that has not happened, such as a login still awaited, and would
  // otherwise show as a date in 1970.
  if (seconds == 0) return "-";
  return formatLocalTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

// 90061 seconds give "1d 01:01:01". Expects no negative value; the caller clamps.
std::string durationText(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400;
  char text[48];
  std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", static_cast<long long>(days),
                static_cast<long long>(seconds / 3600 % 24),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  // Below one day the part up to the first space is dropped: 65 seconds are formatted as "0d
  // 00:01:05" and returned as "00:01:05".
  return days == 0 ? std::string(text + std::string_view(text).find(' ') + 1) : text;
}

// Neither argument is escaped, so pass literals only; `kind` is one of the colour classes ok, bad,
// wait and off.
std::string tag(const char* kind, const char* text) {
  return std::string("<span class=\"tag ") + kind + "\">" + text + "</span>";
}

// A step graph: each stretch at its average rate, the newest at the right edge.
std::string sparkline(const BackendThroughput& b) {
  double peak = 0;
  for (const RatePoint& p : b.points) peak = std::max(peak, p.bytesPerSecond);
  // Maps age to the horizontal place: 900 seconds ago is 0, 450 is 120, now is 240. Older ages are
  // held at the left edge.
  const auto x = [](double secondsAgo) {
    return number(kGraphWidth * (1 - std::min(secondsAgo, kGraphSeconds) / kGraphSeconds), 1);
  };
  // SVG counts downwards, so the peak lies at 2 and a rate of zero at 38, which leaves room for
  // the line's thickness at both edges. Without any traffic the peak is 0, and the test avoids
  // dividing by it.
  const auto y = [peak](double rate) {
    return number(kGraphHeight - 2 - (peak > 0 ? (kGraphHeight - 4) * rate / peak : 0), 1);
  };
  std::string points;
  for (const RatePoint& p : b.points) {
    // Drops stretches that ended before the window; one that reaches into it is kept and cut at
    // the left edge.
    if (p.toSecondsAgo >= kGraphSeconds) continue;
    // Two points at the same height make the stretch flat. From 450 to 225 seconds ago at half the
    // peak this gives "120.0,20.0 180.0,20.0".
    points += x(p.fromSecondsAgo) + "," + y(p.bytesPerSecond) + " " + x(p.toSecondsAgo) + "," +
              y(p.bytesPerSecond) + " ";
  }
  // Starts inside the quotes of the width attribute and ends inside those of height; the text
  // around it supplies the outer quotes.
  const std::string size =
      std::to_string(kGraphWidth) + "\" height=\"" + std::to_string(kGraphHeight);
  return "<svg class=\"graph\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size +
         "\" viewBox=\"0 0 " + std::to_string(kGraphWidth) + " " + std::to_string(kGraphHeight) +
         "\" role=\"img\"><title>" + html(b.backend) +
         ", last 15 minutes</title><polyline points=\"" + points + "\"/></svg>";
}

std::string gatewaySection(const StatusSnapshot& s) {
  std::string out = "<h1>Zorvel Gateway " + html(s.version) + "</h1><dl>";
  // Inserts name and value as they are, so a caller with text from the snapshot has to escape it
  // first.
  const auto fact = [&out](const char* name, const std::string& value) {
    out += std::string("<dt>") + name + "</dt><dd>" + value + "</dd>";
  };
  fact("As of", timeText(s.now));
  fact("Started", timeText(s.startTime));
  // Both times come from the wall clock, which can be set back to before the start; the uptime
  // then shows as zero.
  fact("Uptime", durationText(std::max<std::int64_t>(0, s.now - s.startTime)));
  fact("Relay path", html(s.relayPath));
  fact("Control connections open", std::to_string(s.controlConnectionsOpen));
  fact("Logins succeeded / failed",
       std::to_string(s.loginsSucceeded) + " / " + std::to_string(s.loginsFailed));
  fact("Sessions", std::to_string(s.sessions));
  fact("Log lines dropped", std::to_string(s.logLinesDropped));
  for (const auto& [name, value] : s.settings) fact(name.c_str(), html(value));
  return out + "</dl>";
}

std::string backendRow(const BackendStatus& b) {
  // The first match wins, so a backend that is withdrawn and also standing by shows as withdrawn,
  // and a ring member that also stands by shows as standing by.
  const std::string state = b.withdrawn ? tag("bad", "withdrawn")
                            : b.removed ? tag("off", "removed")
                            : b.waiting ? tag("wait", "standing by")
                                        : tag("ok", "in the ring");
  return "<tr><td class=\"w\">" + html(b.address) + "</td><td>" + state + "</td><td class=\"n\">" +
         number(100 * b.share, 1) + " %</td><td class=\"n\">" + std::to_string(b.relaysOpen) +
         "</td><td class=\"n\">" + std::to_string(b.relaysTotal) + "</td><td class=\"n\">" +
         bytesText(static_cast<double>(b.bytesToBackend)) + "</td><td class=\"n\">" +
         bytesText(static_cast<double>(b.bytesToClient)) + "</td><td class=\"n\">" +
         std::to_string(b.connectFailures) + "</td></tr>";
}

std::string listenSection(const StatusSnapshot& s) {
  std::string out = "<h2>Listen addresses</h2>";
  if (s.listens.empty()) out += "<p class=\"muted\">No rule registered.</p>";
  for (const ListenStatus& l : s.listens) {
    // An open listener counts before a waiting failover. An address that is neither, known from
    // relays or withdrawn backends, shows as closed.
    const std::string state = l.open              ? tag("ok", "listening")
                              : l.failoverWaiting ? tag("wait", "failover waiting")
                                                  : tag("off", "closed");
    out += "<h3>" + html(l.address) + " " + html(l.protocol.empty() ? "" : l.protocol) + " " +
           state +
           "</h3><div class=\"wrap\"><table class=\"backends\"><tr><th>Backend</th>"
           "<th>State</th><th>Share of clients</th><th>Relays open</th><th>Relays</th>"
           "<th>To backend</th><th>To clients</th><th>Connect failures</th></tr>";
    for (const BackendStatus& b : l.backends) out += backendRow(b);
    out += "</table></div>";
  }
  return out;
}

std::string throughputSection(const StatusSnapshot& s) {
  std::string out =
      "<h2>Throughput, last 15 minutes</h2><div class=\"wrap\"><table class=\"throughput\">"
      "<tr><th>Backend</th><th>Both ways</th><th>Latest</th><th>Peak</th></tr>";
  for (const BackendThroughput& b : s.throughput) {
    double peak = 0;
    // The same maximum that scales the graph, so this column gives the rate at the graph's top
    // line.
    for (const RatePoint& p : b.points) peak = std::max(peak, p.bytesPerSecond);
    // There may be no points yet, and back() on an empty vector is undefined.
    const double latest = b.points.empty() ? 0 : b.points.back().bytesPerSecond;
    out += "<tr><td class=\"w\">" + html(b.backend) + "</td><td>" + sparkline(b) +
           "</td><td class=\"n\">" + bytesText(latest) + "/s</td><td class=\"n\">" +
           bytesText(peak) + "/s</td></tr>";
  }
  return out + "</table></div>";
}

std::string controlSection(const StatusSnapshot& s) {
  std::string out =
      "<h2>Control connections</h2><div class=\"wrap\"><table class=\"control\"><tr>"
      "<th>Backend</th><th>Logged in</th><th>Last command</th><th>Rules</th></tr>";
  for (const ControlConnStatus& c : s.controlConnections) {
    std::string rules;
    // Each rule is escaped before the break is added; escaping the joined text would show the
    // breaks as text.
    for (const std::string& rule : c.rules) rules += html(rule) + "<br>";
    out += "<tr><td class=\"w\">" + html(c.address) + "</td><td>" + timeText(c.loggedInAt) +
           "</td><td>" + timeText(c.lastCommandAt) + "</td><td class=\"w\">" + rules + "</td></tr>";
  }
  return out + "</table></div>";
}

std::string dataSection(const StatusSnapshot& s) {
  const RelaySeries& d = s.dataChannels;
  std::string out =
      "<h2>FTP data channels</h2><p>" + std::to_string(d.open) + " open, " +
      std::to_string(d.total) + " in all, " + bytesText(static_cast<double>(d.bytesUp)) + " up, " +
      bytesText(static_cast<double>(d.bytesDown)) + " down, " + std::to_string(d.connectFailures) +
      " connect failures.</p><div class=\"wrap\"><table class=\"data\"><tr>"
      "<th>Listener waiting</th><th>Joins</th><th>Expected peer</th>"
      "<th>Seconds left</th></tr>";
  for (const DataListenerStatus& w : s.dataListeners) {
    out += "<tr><td class=\"w\">" + html(w.listenAddress) + "</td><td class=\"w\">" +
           html(w.targetAddress) + "</td><td class=\"w\">" + html(w.expectedPeer) +
           "</td><td class=\"n\">" + number(w.remainingSeconds, 0) + "</td></tr>";
  }
  return out + "</table></div>";
}

std::string errorSection(const StatusSnapshot& s) {
  std::string lines;
  // The pre element keeps the line breaks. As each error adds one, the text is empty only when
  // there are no errors.
  for (const std::string& line : s.recentErrors) lines += html(line) + "\n";
  return "<h2>Recent errors</h2>" +
         (lines.empty() ? std::string("<p class=\"muted\">None.</p>") : "<pre>" + lines + "</pre>");
}

}  // namespace

// Decodes each sequence and encodes it again, which returns valid input unchanged. Replaced bytes
// grow to three, so the result can be longer than the input.
std::string validUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length. A stray continuation byte falls under 2 here but is refused
    // by the check of the lead.
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    std::uint32_t c = length == 1 ? lead : lead & (0x7F >> length);
    // C0 and C1 could only begin overlong forms, and F5 upwards only values beyond U+10FFFF.
    bool valid = lead < 0x80 || (lead >= 0xC2 && lead <= 0xF4);
    for (std::size_t k = 1; valid && k < length; ++k) {
      // Bytes past the end count as 0, which is no continuation byte, so a sequence cut off by the
      // end is invalid and nothing is read out of bounds.
      const auto next = i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8 either.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // The table is indexed by length: a three-byte form must reach 0x800, otherwise a shorter one
    // would have done.
    valid = valid && c >= least[length] && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    appendCodePoint(out, valid ? c : 0xFFFD);
    // After an error only one byte is skipped, so that a good character right behind it survives:
    // E2 82 41 gives two U+FFFD and then "A".
    i += valid ? length : 1;
  }
  return out;
}

int refreshSeconds(const std::optional<std::string>& parameter) {
  if (!parameter) return kDefaultRefreshSeconds;
  int value = -1;
  const char* end = parameter->data() + parameter->size();
  const auto [at, ec] = std::from_chars(parameter->data(), end, value);
  // The whole text has to be the number: "5s", "+5", " 5", an empty value and one too large for
  // int all give the default.
  if (ec != std::errc() || at != end || value < 0 || value > kLongestRefresh) {
    return kDefaultRefreshSeconds;
  }
  return value;
}

std::string statusHtml(const StatusSnapshot& status, int refresh) {
  std::string out =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";
  // With 0 the tag is left out altogether, since a refresh of 0 would make the browser reload at
  // once.
  if (refresh > 0) {
    out += "<meta http-equiv=\"refresh\" content=\"" + std::to_string(refresh) + "\">";
  }
  // The empty data: icon keeps browsers from asking the server for one.
  out += "<link rel=\"icon\" href=\"data:,\"><title>Zorvel Gateway status</title><style>";
  out += kStyle;
  out += "</style></head><body>";
  out += gatewaySection(status);
  out += listenSection(status);
  out += throughputSection(status);
  out += controlSection(status);
  out += dataSection(status);
  out += errorSection(status);
  return out + "</body></html>\n";
}

}  // namespace zgw
