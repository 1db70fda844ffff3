// The engine driven only at the times it names itself (NextTickDue), as the
// line's top-level thread drives it: a time it forgets to name would stall
// the device here, and a time named too early shows as an idle device that
// wants ticks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine_harness.h"

namespace kavor2::device::test {
namespace {

class TickDue : public ::testing::Test {
 protected:
  // One tick at the device's due time, or 1 ms on (the line's pass) when it
  // is due now; never more than `limit` ms on. False when nothing is due.
  bool StepToDue(std::int64_t limit = 60'000) {
    const std::int64_t due = h.device->NextTickDue();
    if (due == TDevice::kNeverDue) return false;
    ++ticks;
    h.Step(std::clamp<std::int64_t>(due - h.Now(), 1, limit));
    return true;
  }
  bool DriveUntil(const std::function<bool()>& done, int max_ticks = 2000) {
    for (int i = 0; i < max_ticks && !done(); ++i) {
      if (!StepToDue()) return done();
    }
    return done();
  }
  std::vector<std::int64_t> DataSendTimes() const {
    std::vector<std::int64_t> times;
    for (std::size_t i = 0; i < h.sent.size(); ++i) {
      if (h.sent[i]->DType == DataPackage) times.push_back(send_times[i]);
    }
    return times;
  }
  // Records when each packet was handed to the line.
  void NoteSends() {
    while (send_times.size() < h.sent.size()) send_times.push_back(h.Now());
  }

  EngineHarness h;
  int ticks = 0;
  std::vector<std::int64_t> send_times;
};

TEST_F(TickDue, ConnectsAndGoesQuietAndWakesForWork) {
  h.device->SetMasterKey(EngineHarness::kMasterKey);
  h.device->SetEnabled(true);
  ASSERT_TRUE(DriveUntil([&] { return h.device->Connected() && h.sim->Connected(); }));
  h.FromDevice(h.sim->StatusWord(k2sim::kStatusDataAllowed));
  ASSERT_TRUE(DriveUntil([&] { return (h.device->ProfileByte() & kProfileDataAllowed) != 0; }));
  ASSERT_TRUE(DriveUntil([&] { return h.device->EngineState().KeyExchange == TKeyExchangeState::Idle && h.Idle(); }));
  EXPECT_LT(ticks, 100) << "a connection takes a handful of ticks";

  // Idle and connected: the next time it names is a time-out, not the next pass.
  EXPECT_GE(h.device->NextTickDue() - h.Now(), 500);
  // Work handed over makes it due at once.
  ASSERT_TRUE(h.device->SubmitData({0x03, 0x0A, 0x1B}));
  EXPECT_LE(h.device->NextTickDue(), h.Now());
  ASSERT_TRUE(DriveUntil([&] { return !h.sim->DataFrames().empty(); }));
  EXPECT_EQ(h.sim->DataFrames().front(), (std::vector<std::uint8_t>{0x03, 0x0A, 0x1B}));
  // A packet from the device makes it due at once as well.
  ASSERT_TRUE(DriveUntil([&] { return h.Idle(); }));
  h.FromDevice(h.sim->DataPacket({{0x03, 0x45, 0x01}}));
  EXPECT_LE(h.device->NextTickDue(), h.Now());
  ASSERT_TRUE(DriveUntil([&] { return !h.Delivered().empty(); }));
}

// Unacknowledged data goes again exactly one CommandTimeOut after it went,
// and the silent device is given up exactly at its ConnectTimeOut, with no
// tick in between but at the times the device named.
TEST_F(TickDue, ResendAndConnectTimeOutAtTheirTimes) {
  ASSERT_TRUE(h.Connect());
  h.hold_line = true;  // the device hears nothing more, and says nothing
  const std::int64_t silent_since = h.Now();
  const std::int64_t last_rx = h.device->EngineState().LastRxTime;
  ASSERT_TRUE(h.device->SubmitData({0x03, 0x0A, 0x1B}));
  const std::int64_t connect_limit = h.device->ConnectTimeOut * 1000;
  ticks = 0;
  while (h.device->Connected() && h.Now() - silent_since < 2 * connect_limit) {
    ASSERT_TRUE(StepToDue());
    NoteSends();
  }
  EXPECT_FALSE(h.device->Connected());
  EXPECT_EQ(h.Now(), last_rx + connect_limit + 1) << "lost exactly when the time-out was passed";
  const std::vector<std::int64_t> data = DataSendTimes();
  ASSERT_GE(data.size(), 3u);
  // The send is stamped by the tick after the packet left (1 ms on), and a
  // time-out is passed 1 ms after it ends.
  for (std::size_t i = 1; i < data.size(); ++i) {
    EXPECT_EQ(data[i] - data[i - 1], h.device->CommandTimeOut + 2) << "resend " << i;
  }
  EXPECT_LT(ticks, 200) << "a silent device is ticked at its times, not every pass";
}

}  // namespace
}  // namespace kavor2::device::test
