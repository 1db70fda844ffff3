// Failures inside a line's threads: a device whose tick fails is reported
// (line, device, what) and counted, and it and the line go on; a line thread
// that ends by a failure says so. Loopback only.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "device/device.h"
#include "device/devices.h"
#include "device/id_exchange.h"
#include "device/kavor_session.h"
#include "device/lines.h"
#include "line_fixture.h"

namespace kavor2::device {
namespace {

using namespace std::chrono_literals;

const DeviceId kDeviceId = {0x01, 0xFA, 0x11, 0x00, 0x4C, 0x46};

std::size_t Count(const std::vector<test::SessionRecords::State>& states, std::uint16_t code) {
  std::size_t n = 0;
  for (const auto& s : states) n += s.code == code ? 1 : 0;
  return n;
}

// Every record a device posts is stamped by the wall clock, so a broken one
// makes its tick fail (and the line's own traces too).
TEST(LineFailures, ADeviceWhoseTickFailsIsReportedCountedAndGoesOn) {
  auto broken = std::make_shared<std::atomic<bool>>(false);
  TSessionEnvironment environment = test::LoopbackLineEnvironment();
  environment.Clock.Wall = [broken] {
    if (broken->load()) throw std::runtime_error("wall clock broken");
    return std::chrono::system_clock::now();
  };
  test::ServiceThread service;
  test::SessionRecords records;
  TKavorSession session(service.Loop(), environment);
  records.Wire(session);
  const std::shared_ptr<TLine> line = session.Lines().AddLine(ltEthernet);
  line->UdpComm()->SetPort(test::FreeUdpPort());
  ASSERT_TRUE(line->UdpComm()->Open());
  test::DeviceSocket socket(test::kLineAddress);
  const auto device =
      session.Devices().AddEthernetDevice(line->ID, kDeviceId, "", true, true, socket.Port(), test::kLineAddress, true,
                                          DefaultKey);
  device->SetEnabled(true);
  session.Lines().StartLine(*line);
  // Once the line asks (its receive handler is in place by then), the device
  // gives its ID, so the line sends it packets; then the clock breaks. The
  // device's key requests go on unanswered, each traced.
  ASSERT_TRUE(socket.ReceiveUntil([](const test::DeviceSocket::Datagram&) { return true; }).has_value());
  socket.SendTo(test::kLineAddress, line->UdpComm()->GetPort(), test::IdDatagram(kIdAnswer, kDeviceId));
  // The answer is traced: a record that wakes the wait below.
  ASSERT_TRUE(records.WaitUntil([&] { return device->IdExchange.load() == (ieIdSent | ieIdReceived); }));
  broken->store(true);

  const std::string line_text = std::to_string(line->ID);
  ASSERT_TRUE(records.WaitUntil([&] {
    for (const auto& s : records.StatesLocked()) {
      if (s.code == kStateLineError && s.subject == line_text && s.device_text == device->IdText()) return true;
    }
    return false;
  }));
  for (const auto& s : records.States()) {
    if (s.code == kStateLineError) {
      EXPECT_EQ(s.text, "wall clock broken");
    }
  }
  EXPECT_GT(device->Counters.Errors.load(), 0u);
  EXPECT_GE(line->Counters().Errors.load(), device->Counters.Errors.load());

  // Mended, the device goes on where it was: its traffic is traced again.
  broken->store(false);
  ASSERT_TRUE(records.WaitUntil([&] {
    for (const auto& d : records.DataLocked()) {
      if (d.device_text == device->IdText()) return true;
    }
    return false;
  }));
  EXPECT_TRUE(socket.ReceiveUntil([](const test::DeviceSocket::Datagram&) { return true; }).has_value());
  EXPECT_EQ(Count(records.States(), kStateLineFailed), 0u);
  while (session.Lines().Count() > 0) session.Lines().DeleteLine(0);
}

// A device that fails on every pass is reported a few times a minute only,
// and so is the line's own pass; every failure is counted.
TEST(LineFailures, ReportsAreLimitedForEachDeviceAndTheLineButAllAreCounted) {
  test::ServiceThread service;
  test::SessionRecords records;
  TKavorSession session(service.Loop(), test::LoopbackLineEnvironment());
  records.Wire(session);
  const std::shared_ptr<TLine> line = session.Lines().AddLine(ltEthernet);
  const auto device =
      session.Devices().AddEthernetDevice(line->ID, kDeviceId, "", true, true, 40999, test::kLineAddress, true,
                                          DefaultKey);
  constexpr int kFailures = 3 * TLine::kErrorReportsPerMinute;
  for (int i = 0; i < kFailures; ++i) {
    line->ReportError(device.get(), "again");
    line->ReportError(nullptr, "pass");
  }
  const auto limit = static_cast<std::size_t>(TLine::kErrorReportsPerMinute);
  ASSERT_TRUE(records.WaitUntil([&] { return Count(records.StatesLocked(), kStateLineError) == 2 * limit; }));
  std::size_t of_device = 0;
  for (const auto& s : records.States()) of_device += s.device_text == device->IdText() ? 1 : 0;
  EXPECT_EQ(of_device, limit);
  EXPECT_EQ(device->Counters.Errors.load(), static_cast<std::uint64_t>(kFailures));
  EXPECT_EQ(line->Counters().Errors.load(), static_cast<std::uint64_t>(2 * kFailures));
}

class StoppingThread final : public TAbstractThread {
 public:
  explicit StoppingThread(TLine& line) : TAbstractThread(line) {}
  ~StoppingThread() override { TerminateAndWait(); }

 protected:
  void Execute() override { throw std::runtime_error("cannot go on"); }
};

TEST(LineFailures, ALineThreadThatEndsByAFailureIsReported) {
  TSessionEnvironment environment = test::LoopbackLineEnvironment();
  environment.Threads.LowLevel = [](TLine& line) -> std::unique_ptr<TAbstractThread> {
    return std::make_unique<StoppingThread>(line);
  };
  test::ServiceThread service;
  test::SessionRecords records;
  TKavorSession session(service.Loop(), environment);
  records.Wire(session);
  const std::shared_ptr<TLine> line = session.Lines().AddLine(ltEthernet);
  session.Lines().StartLine(*line);
  ASSERT_TRUE(records.WaitForState(kStateLineFailed, std::to_string(line->ID)));
  const auto states = records.States();
  ASSERT_EQ(Count(states, kStateLineFailed), 1u);
  for (const auto& s : states) {
    if (s.code == kStateLineFailed) {
      EXPECT_EQ(s.text, "cannot go on");
    }
  }
  while (session.Lines().Count() > 0) session.Lines().DeleteLine(0);
}

}  // namespace
}  // namespace kavor2::device
