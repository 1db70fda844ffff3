// Numbered frames of the device simulator against the real device engine:
// which frames the service's receipts acknowledge, and a device that
// resyncs after a lost packet and after a new key exchange, so that what it
// sends next is delivered again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/engine_harness.h"
#include "k2sim/k2sim_numbering.h"
#include "k2sim/k2sim_options.h"

namespace kavor2::k2sim {
namespace {

using device::test::EngineHarness;

k2sim::TSimConfig Following() {
  k2sim::TSimConfig config = EngineHarness::DefaultSimConfig();
  config.ResyncAfterLoss = true;
  return config;
}

TEST(FrameNumbering, FramesCarryTheirContentAndNumbersFromOne) {
  TFrameNumbering numbering;
  EXPECT_EQ(numbering.Next({0x45}), (Bytes{0x06, 0x45, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(numbering.Next({0x45, 0xAA}), (Bytes{0x07, 0x45, 0xAA, 0x00, 0x00, 0x00, 0x02}));
  EXPECT_EQ(numbering.Next({}), (Bytes{0x05, 0x00, 0x00, 0x00, 0x03}));
}

class NumberedDevice : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(h.Connect()); }

  // A numbered frame from the device, through the line as it stands.
  Bytes Send() {
    Bytes frame = numbering.Next({0x45});
    h.FromDevice(numbering.Packet(*h.sim, frame));
    return frame;
  }

  // Runs the engine until it is idle; gives what was acknowledged meanwhile.
  std::vector<Bytes> Settle() {
    h.RunUntil([this] { return h.Idle(); }, 100);
    std::vector<Bytes> acked = numbering.Acknowledged(*h.sim);
    acknowledged.insert(acknowledged.end(), acked.begin(), acked.end());
    return acked;
  }

  std::vector<Bytes> Delivered() const {
    std::vector<Bytes> out;
    for (const auto& record : h.Delivered()) out.push_back(record.message->Data);
    return out;
  }

  EngineHarness h{true, Following()};
  TFrameNumbering numbering;
  std::vector<Bytes> acknowledged;
};

TEST_F(NumberedDevice, EachDeliveredFrameIsAcknowledgedOnce) {
  std::vector<Bytes> sent;
  // More than 256 frames: PNums wrap and are used again.
  for (int i = 0; i < 300; ++i) {
    sent.push_back(Send());
    if (i % 7 == 0) Settle();
  }
  Settle();
  EXPECT_EQ(Delivered(), sent);
  EXPECT_EQ(acknowledged, sent);
}

TEST_F(NumberedDevice, APacketLostOnTheWayIsNotAcknowledgedAndTheNextButOneGetsThrough) {
  const Bytes first = Send();
  Settle();
  h.to_service_faults.loss = 1;
  const Bytes lost = Send();
  h.to_service_faults.loss = 0;
  // The service expects the lost PNum: this one fails the numbering check and
  // is answered with a receipt for the last frame it accepted.
  const Bytes refused = Send();
  EXPECT_TRUE(Settle().empty());
  const Bytes resynced = Send();
  const Bytes after = Send();
  Settle();
  EXPECT_EQ(Delivered(), (std::vector<Bytes>{first, resynced, after}));
  EXPECT_EQ(acknowledged, (std::vector<Bytes>{first, resynced, after}));
}

TEST_F(NumberedDevice, ANewKeyExchangeResyncsAndFramesLostBeforeItStayUnacknowledged) {
  const Bytes first = Send();
  Settle();
  // Sent into a service that is gone: never acknowledged, whatever PNums
  // the next session's receipts name.
  h.to_service_faults.loss = 1;
  std::vector<Bytes> in_flight;
  for (int i = 0; i < 3; ++i) in_flight.push_back(Send());
  h.to_service_faults.loss = 0;
  h.device->SetEnabled(false);
  h.Step();
  ASSERT_TRUE(h.Connect());
  const std::size_t keys = h.sim->KeyAssignments();
  EXPECT_GE(keys, 2u);
  std::vector<Bytes> next;
  for (int i = 0; i < 5; ++i) next.push_back(Send());
  Settle();
  std::vector<Bytes> expected{first};
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(acknowledged, expected);
  EXPECT_EQ(Delivered(), expected);
}

TEST(K2simNumberOption, RefusedWhereTheNumberDoesNotFit) {
  const std::string longest(2 * 196, 'A');
  const std::string too_long(2 * 197, 'A');
  const struct {
    std::vector<std::string> args;
    bool numbered;
    bool accepted;
  } cases[] = {
      {{"--number"}, true, true},
      {{}, false, true},
      {{"--number", "--data", longest}, true, true},
      {{"--number", "--data", too_long}, true, false},
      {{"--data", too_long}, false, true},
      {{"--number", "--serial-dir", "/tmp", "--devices", "8"}, true, true},
  };
  for (const auto& c : cases) {
    const TParseResult parsed = ParseOptions(c.args);
    ASSERT_EQ(parsed.Options.has_value(), c.accepted) << testing::PrintToString(c.args) << " " << parsed.Error;
    if (parsed.Options) {
      EXPECT_EQ(parsed.Options->Numbered, c.numbered);
    }
  }
}

}  // namespace
}  // namespace kavor2::k2sim
