/*
 * Checks ParseOptions against two tables of rows, each row an argument list plus the
 * ServiceOptions fields it should yield. Each parametrized test parses its row's arguments and
 * compares every field with EXPECT_EQ, so a failing row reports all of its mismatches at once. The
 * rows pin the defaults (port 8100, timeout 2000, encryption on), names matched in any case, and a
 * bad, zero or out-of-range number falling back to its default. They also pin options found
 * anywhere inside an argument, and path values kept as given without being searched for other
 * options.
 */
#include "service/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavor2::service {
namespace {

// One row: the arguments to parse, then the expected field values; empty strings stand for path
// options that were not given.
struct OptionsCase {
  const char* name;
  std::vector<std::string> args;
  std::int32_t port;
  std::int32_t live_timeout;
  // Expected Crypt: false in each row where /noncrypt appears outside a path value, true
  // otherwise.
  bool crypt;
  // The rows spell this switch as casheoff in the arguments.
  bool cache_off;
  bool xml_rpc_log;
  std::string data_dir;
  std::string event_log;
  std::string com_dir;
};

class OptionsTable : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsTable, Parses) {
  const OptionsCase& c = GetParam();
  ServiceOptions o = ParseOptions(c.args);
  EXPECT_EQ(o.ListenPort, c.port);
  EXPECT_EQ(o.LiveClientTimeOut, c.live_timeout);
  EXPECT_EQ(o.Crypt, c.crypt);
  EXPECT_EQ(o.CacheOff, c.cache_off);
  EXPECT_EQ(o.XmlRpcLog, c.xml_rpc_log);
  EXPECT_EQ(o.DataDir, c.data_dir);
  EXPECT_EQ(o.EventLogFile, c.event_log);
  EXPECT_EQ(o.ComDir, c.com_dir);
}

// The lambda names each instance after its row, so row names must be unique identifiers. Worked
// cases: "$2329" is expected as 9001, the value read as hexadecimal; 70000 and 0 both fall back to
// 8100; in LastPortWins the later "x" resets the port to 8100 rather than keeping 9001;
// "x/NonCrypt" still clears Crypt though the option does not start the argument.
INSTANTIATE_TEST_SUITE_P(
    Service, OptionsTable,
    ::testing::Values(
        OptionsCase{"NoArguments", {}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"PortInCapitals", {"/PORT=9000"}, 9000, 2000, true, false, false, "", "", ""},
        OptionsCase{"PortNotANumber", {"/port=abc"}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"PortWithoutValue", {"/port"}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"PortOutOfRange", {"/port=70000"}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"PortZero", {"/port=0"}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"PortHex", {"/port=$2329"}, 9001, 2000, true, false, false, "", "", ""},
        OptionsCase{"LastPortWins", {"/port=9001", "/port=x"}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"LaterArgumentKeepsSwitch", {"/noncrypt", "/port=9001"}, 9001, 2000, false, false, false, "", "",
                    ""},
        OptionsCase{"OptionInsideArgument", {"x/NonCrypt"}, 8100, 2000, false, false, false, "", "", ""},
        OptionsCase{"SeveralInOneArgument", {"/noncrypt/casheoff/xmlrpclog"}, 8100, 2000, false, true, true, "", "",
                    ""},
        // The value runs to the end of the argument, so the second option's
        // text spoils the number while still setting its switch.
        OptionsCase{"PortAndSwitchInOneArgument", {"/port=9000/noncrypt"}, 8100, 2000, false, false, false, "", "",
                    ""},
        OptionsCase{"LiveClientTimeOut", {"/LiveClientTimeOut=5000"}, 8100, 5000, true, false, false, "", "", ""},
        OptionsCase{"LiveClientTimeOutFallBack", {"/liveclienttimeout=5s"}, 8100, 2000, true, false, false, "", "",
                    ""},
        OptionsCase{"UnknownIgnored", {"/verbose", "port"}, 8100, 2000, true, false, false, "", "", ""},
        OptionsCase{"PathsAreNotOptions",
                    {"/datadir=/tmp/port=1", "/eventlog=/var/noncrypt/Log", "/comdir=/dev/casheoff"},
                    8100, 2000, true, false, false, "/tmp/port=1", "/var/noncrypt/Log", "/dev/casheoff"},
        OptionsCase{"PathKeptAsGiven", {"/DataDir=/Srv/Kavor"}, 8100, 2000, true, false, false, "/Srv/Kavor", "", ""},
        OptionsCase{"AllTogether",
                    {"/port=9100", "/casheoff", "/xmlrpclog", "/liveclienttimeout=300", "/eventlog=/tmp/e.log"},
                    9100, 300, true, true, true, "", "/tmp/e.log", ""}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavor2::service

namespace kavor2::service {
namespace {

// Row for the diagnostics options; limit is the expected CaptureLimitMiB, which is
// kDefaultCaptureLimitMiB when no valid limit is given.
struct DiagnosticsCase {
  const char* name;
  std::vector<std::string> args;
  std::string capture;
  std::int32_t limit;
  std::string metrics;
  bool crypt;
};

class DiagnosticsOptions : public ::testing::TestWithParam<DiagnosticsCase> {};

TEST_P(DiagnosticsOptions, Parses) {
  const DiagnosticsCase& c = GetParam();
  const ServiceOptions o = ParseOptions(c.args);
  EXPECT_EQ(o.CaptureFile, c.capture);
  EXPECT_EQ(o.CaptureLimitMiB, c.limit);
  EXPECT_EQ(o.MetricsDir, c.metrics);
  EXPECT_EQ(o.Crypt, c.crypt);
}

// The rows expect 0, a non-number and 100000 all to leave the capture limit at its default, while
// 5 is taken as is.
INSTANTIATE_TEST_SUITE_P(
    Service, DiagnosticsOptions,
    ::testing::Values(
        DiagnosticsCase{"Off", {}, "", kDefaultCaptureLimitMiB, "", true},
        DiagnosticsCase{"CaptureAndMetrics",
                        {"/Capture=/var/lib/kavor2/Site.pcapng", "/metricsdir=/var/lib/prometheus/node-exporter"},
                        "/var/lib/kavor2/Site.pcapng", kDefaultCaptureLimitMiB,
                        "/var/lib/prometheus/node-exporter", true},
        // Paths may hold option names; they are not searched.
        DiagnosticsCase{"PathsAreNotOptions", {"/capture=/tmp/noncrypt.pcapng", "/metricsdir=/srv/noncrypt"},
                        "/tmp/noncrypt.pcapng", kDefaultCaptureLimitMiB, "/srv/noncrypt", true},
        DiagnosticsCase{"Limit", {"/capturelimit=5"}, "", 5, "", true},
        DiagnosticsCase{"LimitZero", {"/capturelimit=0"}, "", kDefaultCaptureLimitMiB, "", true},
        DiagnosticsCase{"LimitNotANumber", {"/capturelimit=big"}, "", kDefaultCaptureLimitMiB, "", true},
        DiagnosticsCase{"LimitTooLarge", {"/capturelimit=100000"}, "", kDefaultCaptureLimitMiB, "", true}),
    [](const ::testing::TestParamInfo<DiagnosticsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavor2::service
