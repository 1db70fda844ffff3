// The Ethernet side on a site network instead of loopback: the real program
// in a "site computer" network namespace with two LAN links, k2sim devices in
// the LANs' namespaces (tests/integration/python/sitenet.py builds them). Each
// scenario prints "done" when its expectations held, or "skip: why" when no
// namespaces can be made here. Whatever a scenario leaves (killed by its time
// limit, say), the fixture removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <string>

#include "integration/process_runner.h"

namespace kavor2::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kPythonDir = K2_INTEGRATION_PYTHON_DIR;
constexpr int kScenarioTimeoutS = 280;  // below ctest's limit, so the fixture still cleans up

class SiteNetwork : public ::testing::Test {
 protected:
  SiteNetwork() {
    static std::atomic<int> counter{0};
    prefix_ = "k2t" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
  }
  ~SiteNetwork() override {
    RunShell(Env() + " python3 -c " + ShellQuoted("import sitenet; sitenet.remove_leftovers('" + prefix_ + "')"));
  }

  std::string Env() const {
    return "PYTHONPATH=" + ShellQuoted(kPythonDir.string()) + " K2_SITE_PREFIX=" + prefix_ +
           " K2_SERVICE=" + ShellQuoted(ServiceProgram().string()) + " K2SIM=" + ShellQuoted(SimProgram().string());
  }

  // Runs a scenario; its output, and whether it said done or skip.
  void Scenario(const std::string& name) {
    const ShellRun run = RunShell(Env() + " timeout " + std::to_string(kScenarioTimeoutS) + " python3 -u " +
                                  ShellQuoted((kPythonDir / (name + ".py")).string()) + " 2>&1");
    if (run.status == 0 && run.output.rfind("skip:", 0) == 0) GTEST_SKIP() << run.output;
    const bool done = run.status == 0 && run.output.size() >= 5 &&
                      run.output.compare(run.output.size() - 5, 5, "done\n") == 0;
    EXPECT_TRUE(done) << run.output;
    std::cout << run.output;
  }

  std::string prefix_;
};

// A device that waits to be asked, added by a client, connects; a line
// serves it and a device on the other LAN at once, data both ways.
TEST_F(SiteNetwork, PassiveDeviceAndDevicesOnBothLans) { Scenario("site_passive"); }

// A line with a broadcast interval and auto-add: the broadcast reaches the
// LANs, devices that answer it or ask are added, locked and connected; the
// line ignores its own broadcast.
TEST_F(SiteNetwork, BroadcastDiscovery) { Scenario("site_broadcast"); }

// A device that moves to another address: followed with PrimaryIP off, not
// with it on.
TEST_F(SiteNetwork, DeviceChangesAddress) { Scenario("site_move"); }

// A LAN link down for longer than the connect time-out and back: devices
// are reported lost and reconnect; data queued meanwhile is delivered, and
// data for a lost device is refused with a fault.
TEST_F(SiteNetwork, LinkDownAndBack) { Scenario("site_link_down"); }

// 200 devices on one line over a LAN all connect.
TEST_F(SiteNetwork, TwoHundredDevicesConnect) { Scenario("site_many"); }

}  // namespace
}  // namespace kavor2::testing
