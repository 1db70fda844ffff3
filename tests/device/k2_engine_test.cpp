// The engine alone: bytes and counter values in, packets, records and
// deadlines out. No device shell, socket, thread or sleep: the peer is the
// simulated device fed with the engine's bytes, and time is a number the
// test moves (1000 ticks per second).
#include "device/k2_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device/k2_cipher.h"
#include "k2sim/k2sim_device.h"

namespace kavor2::device {
namespace {

constexpr DeviceId kId = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
constexpr DeviceId kLineAddress = {0x40, 0x00, 0x80, 0x3C, 0x4D, 0x5E};
constexpr DeviceKey kMasterKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr std::int64_t kStart = 100'000;

TEngineEnvironment Environment() {
  TEngineEnvironment environment;
  environment.Frequency = 1000;
  environment.Random = [n = std::uint32_t{7}]() mutable { return n += 11; };
  environment.NewKey = [n = std::uint8_t{0}]() mutable {
    DeviceKey key{};
    key.fill(++n);
    return key;
  };
  environment.NewCommitHold = [] { return std::make_shared<int>(0); };
  return environment;
}

class Engine : public ::testing::Test {
 protected:
  Engine() {
    settings.Id = kId;
    settings.LineAddress = kLineAddress;
    settings.SenderOnWire = true;
    settings.ReceiverOnWire = true;
    settings.Enabled = true;
    engine.SetMasterKey(kMasterKey);
    k2sim::TSimConfig config;
    config.Id = kId;
    config.LineAddress = kLineAddress;
    config.MasterKey = kMasterKey;
    config.RxMasterCounter = 0x100;
    device = std::make_unique<k2sim::TSimDevice>(config);
  }

  // One tick at `now`; the packet it built (if any) goes to the device, and
  // the device's answers wait for the next ticks. Returns the packet.
  TK2MessagePtr Tick(TK2MessagePtr received = nullptr) {
    TEngineOutput out = engine.Tick(now, settings, true, std::move(received));
    next_due = out.NextDue;
    for (auto& record : out.Records) records.push_back(std::move(record));
    if (out.Wire && !hold_line) {
      for (auto& answer : device->Receive(out.Wire->Data)) inbox.push_back(std::move(answer));
    }
    return out.Wire;
  }
  // Ticks with the device's answers, one per tick, until none is left.
  void Drain() {
    for (int i = 0; i < 50; ++i) {
      TK2MessagePtr received;
      if (!inbox.empty()) {
        received = std::make_shared<TK2Message>();
        received->Data = inbox.front();
        inbox.erase(inbox.begin());
      }
      const TK2MessagePtr sent = Tick(std::move(received));
      if (!sent && inbox.empty() && next_due > now) return;
      now += 1;
    }
  }
  // The key exchange on the line as it stands; the device then allows data.
  void Connect() {
    Drain();
    ASSERT_TRUE(engine.Connected());
    ASSERT_TRUE(device->Connected());
    inbox.push_back(device->StatusWord(k2sim::kStatusDataAllowed));
    Drain();
    ASSERT_NE(engine.Profile() & kProfileDataAllowed, 0);
    // The exchange's step times out back to idle.
    now += 3000;
    Drain();
    ASSERT_EQ(engine.State().KeyExchange, TKeyExchangeState::Idle);
    records.clear();
  }
  std::vector<std::uint16_t> StateCodes() const {
    std::vector<std::uint16_t> codes;
    for (const auto& r : records) {
      if (r.What == TEngineRecord::Type::State) codes.push_back(static_cast<std::uint16_t>(r.Kind));
    }
    return codes;
  }

  TSendQueues send_queues;
  TDoubleEndedQueue data_queue{64};
  TK2Engine engine{send_queues, data_queue, Environment(), kStart};
  TEngineSettings settings;
  std::unique_ptr<k2sim::TSimDevice> device;
  std::vector<Bytes> inbox;
  std::vector<TEngineRecord> records;
  std::int64_t now = kStart;
  std::int64_t next_due = 0;
  bool hold_line = false;
};

TEST_F(Engine, ConnectsFromBytesAloneAndReportsTheConnection) {
  Connect();
  EXPECT_TRUE(engine.State().Connected);
  // Taken from the device, then used once for this system's working key.
  EXPECT_EQ(engine.State().TxMasterCounter, 0x101u);
}

TEST_F(Engine, OnePacketPerTickAndNoneWhileTheLineHoldsOne) {
  // The first tick starts the key exchange, the second asks for the master
  // key counter; the wire holds it.
  EXPECT_EQ(engine.Tick(now, settings, true, nullptr).Wire, nullptr);
  now += 1;
  TEngineOutput first = engine.Tick(now, settings, true, nullptr);
  ASSERT_NE(first.Wire, nullptr);
  EXPECT_EQ(TK2Header::PeekDType(first.Wire->Data), ServicePackage);
  // More is queued, but nothing is built while the line has not taken it.
  ASSERT_TRUE(engine.QueueLogicalDisconnect(settings) == false);  // not connected: nothing
  send_queues[sqPlainService].PushBack(std::make_shared<TK2Message>());
  TEngineOutput held = engine.Tick(now + 1, settings, false, nullptr);
  EXPECT_EQ(held.Wire, nullptr);
  // Not due before the exchange's time-out (counted from construction until
  // the request is stamped as sent): the line's taking the packet is what
  // wakes the device.
  EXPECT_EQ(held.NextDue, kStart + settings.KeyExchangeTimeOut * 1000 + 1);
  TEngineOutput next = engine.Tick(now + 2, settings, true, nullptr);
  EXPECT_NE(next.Wire, nullptr);
}

// Each time-out as peers see it: nothing happens at the limit, the action
// comes one tick after it, and NextDue names that tick.
TEST_F(Engine, KeyExchangeWaitsItsTimeOutBeforeAskingAgain) {
  hold_line = true;  // the device never answers
  EXPECT_EQ(Tick(), nullptr);  // the exchange starts
  now += 1;
  ASSERT_NE(Tick(), nullptr);  // the request
  now += 1;
  Tick();  // stamps the request as sent
  const std::int64_t asked = now;
  const std::int64_t due = asked + settings.KeyExchangeTimeOut * 1000 + 1;
  EXPECT_EQ(next_due, due);
  now = due - 1;
  EXPECT_EQ(Tick(), nullptr) << "not at the limit";
  now = due;
  EXPECT_EQ(Tick(), nullptr);  // back to idle, and not connected: start again
  now += 1;
  const TK2MessagePtr again = Tick();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(TK2Header::PeekDType(again->Data), ServicePackage);
}

TEST_F(Engine, UnacknowledgedDataGoesAgainAfterTheCommandTimeOutUnderItsNumber) {
  Connect();
  device->AcknowledgeData = false;
  auto frame = std::make_shared<TK2Message>();
  frame->Data = {0x05, 0x10, 0x20, 0x30, 0x40};
  data_queue.PushBack(frame);
  Tick();  // moved to the data send queue
  now += 1;
  const TK2MessagePtr sent = Tick();
  ASSERT_NE(sent, nullptr);
  now += 1;
  Tick();  // stamps it as sent
  const std::int64_t sent_at = now;
  const std::int64_t due = sent_at + settings.CommandTimeOut + 1;
  EXPECT_LE(next_due, due);
  // The status word may be due earlier; the resend is not.
  now = due - 1;
  const TK2MessagePtr early = Tick();
  EXPECT_TRUE(early == nullptr || TK2Header::PeekDType(early->Data) != DataPackage);
  now = due;
  const TK2MessagePtr resent = Tick();
  ASSERT_NE(resent, nullptr);
  EXPECT_EQ(TK2Header::PeekDType(resent->Data), DataPackage);
  EXPECT_EQ(TK2Header::PeekPNum(resent->Data), TK2Header::PeekPNum(sent->Data));
}

TEST_F(Engine, ASilentDeviceIsDisconnectedOneTickAfterTheConnectTimeOut) {
  Connect();
  settings.IsLiveMessage = false;  // no status words to keep the device talking
  hold_line = true;
  const std::int64_t last_rx = engine.State().LastRxTime;
  const std::int64_t due = last_rx + settings.ConnectTimeOut * 1000 + 1;
  now = due - 1;
  Tick();
  EXPECT_TRUE(engine.Connected());
  EXPECT_EQ(next_due, due);
  now = due;
  Tick();
  EXPECT_FALSE(engine.Connected());
  EXPECT_EQ(StateCodes(), std::vector<std::uint16_t>{kStateDisconnected});
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().What, TEngineRecord::Type::ConnectionReset);
}

TEST_F(Engine, AnAcknowledgedStatusWordIsRepeatedAfterTheLiveMessageInterval) {
  Connect();
  const std::int64_t last_live = engine.State().LastLiveTime;
  ASSERT_EQ(engine.State().AckedServicePNum, engine.State().StatusPNum);
  const std::int64_t due = last_live + settings.LiveMessageTimeOut * 1000 + 1;
  EXPECT_EQ(engine.NextDue(now, settings, true, false), due);
  now = due - 1;
  EXPECT_EQ(Tick(), nullptr);
  now = due;
  Tick();  // decided and queued
  now += 1;
  const TK2MessagePtr status = Tick();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(TK2Header::PeekDType(status->Data), ServicePackage);
}

TEST_F(Engine, ADisabledDeviceOnlyAnswersWithARefusal) {
  settings.Enabled = false;
  EXPECT_EQ(engine.Tick(now, settings, true, nullptr).NextDue, TK2Engine::kNeverDue) << "nothing to do, ever";
  auto packet = std::make_shared<TK2Message>();
  packet->Data = device->Build(ServicePackage, pfAckRequest, CommandFrame(cmdProfileRequest), 9);
  now += 1;
  TEngineOutput out = engine.Tick(now, settings, true, packet);
  ASSERT_NE(out.Wire, nullptr) << "the refusal goes out in the same tick";
  EXPECT_EQ(TK2Header::PeekDType(out.Wire->Data), ServiceReceipt);
  EXPECT_EQ(TK2Header::PeekPNum(out.Wire->Data), 9);
  EXPECT_EQ(TK2Header::PeekFlags(out.Wire->Data) & pfEncrypted, 0) << "plain: the device has no keys of ours";
  EXPECT_EQ(out.NextDue, TK2Engine::kNeverDue) << "the line's taking the packet wakes it for the trace";
  EXPECT_EQ(engine.Tick(now + 1, settings, true, nullptr).NextDue, TK2Engine::kNeverDue);
}

// With receipts held for the host's commit, the device hears of its event
// only once the host let go of every frame of the packet.
TEST_F(Engine, ADataReceiptWaitsUntilTheHostLetsGoOfTheFrames) {
  settings.HoldDataReceipts = true;
  Connect();
  hold_line = true;
  auto packet = std::make_shared<TK2Message>();
  packet->Data = device->DataPacket({{0x05, 0x10, 0x20, 0x30, 0x40}, {0x04, 0x11, 0x22, 0x33}});
  Tick(packet);
  std::vector<std::shared_ptr<TK2Message>> delivered;
  for (const auto& r : records) {
    if (r.What == TEngineRecord::Type::Data && r.Message->Deliver) delivered.push_back(r.Message);
  }
  ASSERT_EQ(delivered.size(), 2u);
  ASSERT_NE(delivered[0]->CommitHold, nullptr);
  EXPECT_EQ(delivered[0]->CommitHold, delivered[1]->CommitHold) << "one hold for the packet";
  records.clear();

  for (int i = 0; i < 5; ++i) {
    now += 1;
    const TK2MessagePtr sent = Tick();
    EXPECT_TRUE(sent == nullptr || TK2Header::PeekDType(sent->Data) != DataReceipt) << "held";
  }
  EXPECT_LT(now, next_due) << "nothing due: the release wakes the device";
  delivered[0].reset();
  now += 1;
  EXPECT_EQ(Tick(), nullptr) << "one frame is still held";
  delivered[1].reset();
  now += 1;
  const TK2MessagePtr receipt = Tick();
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(TK2Header::PeekDType(receipt->Data), DataReceipt);
}

}  // namespace
}  // namespace kavor2::device
