/*
 * Pushes raw configuration values through applySettings and compares the resulting Globals: a
 * number outside its range becomes a default, a flag becomes 0 or 1, and the control address is
 * joined from host and port. The last test covers how the configured log directory is mapped. Each
 * table row starts from a new XMLConfig and Globals, so rows cannot influence one another.
 */
#include "gateway/runtime.h"

#include <gtest/gtest.h>

namespace zgw {
namespace {

TEST(ApplySettings, ClampsTheRuntimeValues) {
  struct Case {
    std::int64_t failover, timeout, compress;
    std::int64_t wantFailover, wantTimeout, wantCompress;
  };
  // An out-of-range number falls back to the default, not to the nearest limit: failover 3601
  // gives 30, timeout 101 gives 20. Zero is out of range for both, and a nonzero compress value
  // such as 2 or -1 becomes 1.
  for (const Case& c : {Case{0, 0, 0, 30, 20, 0}, Case{3600, 100, 1, 3600, 100, 1},
                        Case{3601, 101, 2, 30, 20, 1}, Case{-5, -1, -1, 30, 20, 1},
                        Case{1, 1, 0, 1, 1, 0}, Case{INT64_MIN, INT64_MAX, INT64_MIN, 30, 20, 1}}) {
    XMLConfig config;
    config.FailoverTimer = c.failover;
    config.ListenerTimeout = c.timeout;
    config.CompressOldLog = c.compress;
    Globals values;
    applySettings(config, values);
    EXPECT_EQ(values.failoverSeconds, c.wantFailover) << c.failover;
    EXPECT_EQ(values.control.dataChannelTimeout.count(), c.wantTimeout) << c.timeout;
    EXPECT_EQ(values.compressOldLogsFlag, c.wantCompress) << c.compress;
  }
}

TEST(ApplySettings, DrainAndMetricsDefaultWhenAbsent) {
  struct Case {
    std::optional<std::int64_t> drain;
    std::int64_t want;
  };
  // Unlike the failover time, a drain of 0 is valid and stays 0; an absent value and 3601 both
  // give 30.
  for (const Case& c : {Case{std::nullopt, 30}, Case{0, 0}, Case{3600, 3600}, Case{3601, 30},
                        Case{-1, 30}, Case{1, 1}}) {
    XMLConfig config;
    config.DrainSeconds = c.drain;
    Globals values;
    applySettings(config, values);
    EXPECT_EQ(values.drainSeconds, c.want) << c.drain.value_or(-999);
    // The reload's grace period has the same range and a default of its own.
    config.ReloadGraceSeconds = c.drain;
    applySettings(config, values);
    const bool inRange = c.drain && *c.drain >= 0 && *c.drain <= 3600;
    EXPECT_EQ(values.reloadGraceSeconds, inRange ? *c.drain : 60) << c.drain.value_or(-999);
  }
  XMLConfig config;
  Globals values;
  applySettings(config, values);
  EXPECT_EQ(values.metricsAddress, "");
  config.MetricsAddress = "127.0.0.1:9466";
  applySettings(config, values);
  EXPECT_EQ(values.metricsAddress, "127.0.0.1:9466");
}

TEST(ApplySettings, ControlAddressAndPassword) {
  struct Case {
    std::string address, port, want;
  };
  // The host is dropped for the exact text *, but nothing is trimmed: " *" keeps its space, and
  // ::1 with port 21 is joined without brackets to ::1:21.
  for (const Case& c : {Case{"*", "7466", ":7466"}, Case{"", "7466", ":7466"},
                        Case{" *", "7466", " *:7466"}, Case{"**", "1", "**:1"},
                        Case{"127.0.0.1", " 21", "127.0.0.1: 21"}, Case{"::1", "21", "::1:21"}}) {
    XMLConfig config;
    config.ListenerAddress = c.address;
    config.ListenerPort = c.port;
    config.Password = "pw";
    Globals values;
    applySettings(config, values);
    EXPECT_EQ(values.control.address, c.want) << c.address;
    EXPECT_EQ(values.control.password, "pw");
  }
}

TEST(LogDirectory, OnlyLogMapsToTheProgramDirectory) {
  EXPECT_EQ(logDirectoryFor("Log", "/opt/zorvel"), "/opt/zorvel/Log");
  // The match is exact, in case and trailing slash too; other names come back unchanged, not
  // joined to the program directory.
  for (const std::string other : {"log", "LOG", "Log/", "/var/log/zorvel", "logs/here", ""}) {
    EXPECT_EQ(logDirectoryFor(other, "/opt/zorvel"), other);
  }
}

}  // namespace
}  // namespace zgw
