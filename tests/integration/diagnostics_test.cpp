// Field diagnostics of the real program with k2sim on an Ethernet line and a
// serial bus: the capture decoded by tshark with packaging/kavor2.lua, the
// capture switched by SIGUSR2, the metrics file checked by promtool and read
// back, and the dissector on hostile records
// (tests/integration/python/diagnostics.py).
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "integration/process_runner.h"

namespace kavor2::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr milliseconds kStartTimeout = 20s;
constexpr milliseconds kExitTimeout = 30s;
constexpr int kScriptTimeoutS = 240;
const fs::path kPythonDir = K2_INTEGRATION_PYTHON_DIR;

bool Have(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Diagnostics, CaptureDecodedByTheDissectorAndMetricsAcceptedByPromtool) {
  // scripts/setup installs both; a bare build environment may lack them.
  if (!Have("tshark") || !Have("promtool") || !Have("capinfos")) GTEST_SKIP() << "tshark or promtool missing";
  TempDir dir;
  const fs::path event_log = dir / "events.log";
  const fs::path capture = dir / "site.pcapng";
  const fs::path metrics = dir / "metrics";
  const fs::path ports = dir / "ports";
  fs::create_directories(metrics);
  fs::create_directories(ports);
  const fs::path lua = fs::path(K2_PACKAGING_DIR) / "kavor2.lua";
  const std::uint16_t port = FreePort();
  ChildProcess service(ServiceProgram(),
                       {"/eventlog=" + event_log.string(), "/port=" + std::to_string(port), "/noncrypt",
                        "/datadir=" + dir.Path().string(), "/capture=site.pcapng",
                        "/metricsdir=" + metrics.string(), "/comdir=" + ports.string()},
                       {{"KAVOR2_SYSCONFDIR", (dir / "etc").string()}, {"NOTIFY_SOCKET", std::nullopt}});
  ASSERT_TRUE(WaitForPort(port, kStartTimeout)) << service.Stderr();

  const std::string command =
      "PYTHONPATH=" + ShellQuoted(kPythonDir.string()) + " K2_SERVICE_PORT=" + std::to_string(port) +
      " K2SIM=" + ShellQuoted(SimProgram().string()) + " K2_CRYPT=0 timeout " + std::to_string(kScriptTimeoutS) +
      " python3 -u " + ShellQuoted((kPythonDir / "diagnostics.py").string()) + " " + std::to_string(service.Pid()) +
      " " + ShellQuoted(event_log.string()) + " " + ShellQuoted(capture.string()) + " " +
      ShellQuoted(metrics.string()) + " " + ShellQuoted(lua.string()) + " " + ShellQuoted(ports.string()) + " 2>&1";
  const ShellRun run = RunShell(command);
  EXPECT_EQ(run.status, 0) << run.output << ReadFile(event_log);
  EXPECT_TRUE(run.output.ends_with("done\n")) << run.output;

  ASSERT_TRUE(service.Signal(SIGTERM));
  const auto status = service.WaitExit(kExitTimeout);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->Exited && status->Code == 0) << service.Stderr();
  // The capture running at the stop is closed with the service.
  EXPECT_NE(ReadFile(event_log).find("Capture stopped: " + capture.string()), std::string::npos)
      << ReadFile(event_log);
  for (const auto& entry : fs::directory_iterator(metrics)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace kavor2::testing
