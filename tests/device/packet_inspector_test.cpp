// The capture's inspection of K2 packets: the engine's receive checks in
// their order against a copy of the device's state, and the plain payload of
// encrypted packets both ways.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/k2_cipher.h"
#include "device/k2_header.h"
#include "device/packet_inspector.h"

namespace kavor2::device {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The device and line IDs; BuildPacket puts one as sender and the other as receiver, so received
// and sent packets carry the same pair swapped.
constexpr DeviceId kDevice = {0xB7, 0, 0, 0, 0, 0};
constexpr DeviceId kLine = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr DeviceKey kMaster = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
// Working key for packets the device sends to this system; Connected() stores it as RxWorkKey, and
// the "wrong key" case encrypts with kMaster instead to make authentication fail.
constexpr DeviceKey kRxWork = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                               0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
// Working key for packets this system sends, stored as TxWorkKey and used by the InspectSent test.
constexpr DeviceKey kTxWork = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                               0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};

// A packet as a device (from_device) or this system sends it, with both
// addresses on the wire.
Bytes BuildPacket(std::uint8_t dtype, TK2PacketFlags flags, std::uint8_t pnum, const Bytes& plain,
                  const DeviceKey& key, std::uint32_t counter, bool from_device) {
  TK2Header header;
  header.DType = dtype;
  // Both address flags are set on every packet, whatever flags the caller passes.
  header.Flags = flags | pfSenderAddress | pfReceiverAddress;
  header.PNum = pnum;
  header.SenderAddress = from_device ? kDevice : kLine;
  header.ReceiverAddress = from_device ? kLine : kDevice;
  header.KeyCounter = counter;
  Bytes packet = header.Build();
  // Only with pfEncrypted is the payload encrypted with the given key; otherwise the plain bytes
  // are appended as they are.
  if (flags & pfEncrypted) {
    platform::Aes128 aes(key);
    AppendEncryptedPayload(aes, header, plain, packet);
  } else {
    packet.insert(packet.end(), plain.begin(), plain.end());
  }
  // Finishing runs after the payload is appended, so Corrupted and WrongLength, which change the
  // bytes afterwards, break a packet that was finished correctly.
  TK2Header::FinishPacket(packet);
  return packet;
}

TInspectionState Connected() {
  TInspectionState state;
  state.Id = kDevice;
  state.LineAddress = kLine;
  state.Enabled = true;
  state.Connected = true;
  state.MasterKey = kMaster;
  state.RxWorkKey = kRxWork;
  state.TxWorkKey = kTxWork;
  // Expected working counter 0x1FE: packets built with counter 0x203 test how the counter is
  // completed from its low byte.
  state.RxWorkCounter = 0x1FE;
  state.RxMasterCounter = 7;
  state.AwaitSync = false;
  // Data packets numbered 9 are in sequence; the cases with 12 and 40 depart from this.
  state.ExpectedDataPNum = 9;
  return state;
}

// The payload every encrypted case carries; plain_expected compares the decrypted result with it.
const Bytes kFrames = {0x03, 0x7A, 0x7B, 0x02, 0x44};
constexpr TK2PacketFlags kWorking = pfEncrypted | pfWorkingKey | pfAckRequest;

struct ReceivedCase {
  std::string name;
  Bytes packet;
  TInspectionState state;
  TVerdict verdict;
  TCheck crc;
  TCheck auth;
  TPNumCheck pnum;
  bool plain_expected;  // the plain payload is kFrames
};

// Flipping one bit after the packet was finished should make only the CRC check fail, leaving the
// later checks NotChecked.
Bytes Corrupted(Bytes packet, std::size_t at) {
  packet[at] ^= 0x40;
  return packet;
}

// One extra byte makes the length check fail before the CRC is even computed.
Bytes WrongLength(Bytes packet) {
  packet.push_back(0);
  return packet;
}

TInspectionState Disabled() {
  TInspectionState state = Connected();
  state.Enabled = false;
  return state;
}

TInspectionState NotConnected() {
  TInspectionState state = Connected();
  state.Connected = false;
  return state;
}

TInspectionState AwaitingSync() {
  TInspectionState state = Connected();
  state.AwaitSync = true;
  return state;
}

// The cases show the order: length, then CRC, then type, then the enabled and connected gate, then
// authentication and packet number. A failing step leaves the later steps NotChecked. A failed
// authentication still has its number judged, and service packets pass the connection gate.
TEST(PacketInspector, ReceivedPacketsAreCheckedInTheEnginesOrder) {
  const Bytes data = BuildPacket(DataPackage, kWorking, 9, kFrames, kRxWork, 0x203, true);
  const std::vector<ReceivedCase> cases = {
      {"in sequence", data, Connected(), TVerdict::Accepted, TCheck::Ok, TCheck::Ok, TPNumCheck::InSequence, true},
      {"out of sequence", BuildPacket(DataPackage, kWorking, 12, kFrames, kRxWork, 0x203, true), Connected(),
       TVerdict::OutOfSequence, TCheck::Ok, TCheck::Ok, TPNumCheck::OutOfSequence, true},
      {"sync mark while awaiting it",
       BuildPacket(DataPackage, kWorking | pfSync, 40, kFrames, kRxWork, 0x203, true), AwaitingSync(),
       TVerdict::Accepted, TCheck::Ok, TCheck::Ok, TPNumCheck::Sync, true},
      {"wrong key", BuildPacket(DataPackage, kWorking, 9, kFrames, kMaster, 0x203, true), Connected(),
       TVerdict::AuthFailed, TCheck::Ok, TCheck::Failed, TPNumCheck::InSequence, false},
      {"corrupted", Corrupted(data, 20), Connected(), TVerdict::BadCrc, TCheck::Failed, TCheck::NotChecked,
       TPNumCheck::NotChecked, false},
      {"length byte wrong", WrongLength(data), Connected(), TVerdict::BadLength, TCheck::NotChecked,
       TCheck::NotChecked, TPNumCheck::NotChecked, false},
      {"device disabled", data, Disabled(), TVerdict::Disabled, TCheck::Ok, TCheck::NotChecked,
       TPNumCheck::NotChecked, false},
      {"data before the connection", data, NotConnected(), TVerdict::NotConnected, TCheck::Ok, TCheck::NotChecked,
       TPNumCheck::NotChecked, false},
      {"master key service packet before the connection",
       BuildPacket(ServicePackage, pfEncrypted | pfSync, 3, kFrames, kMaster, 7, true), NotConnected(),
       TVerdict::Accepted, TCheck::Ok, TCheck::Ok, TPNumCheck::NotChecked, true},
      {"plain service packet", BuildPacket(ServicePackage, pfSync, 3, {0x03, 0x01, 0x01}, kMaster, 0, true),
       NotConnected(), TVerdict::Accepted, TCheck::Ok, TCheck::NotChecked, TPNumCheck::NotChecked, false},
      {"undefined type", BuildPacket(7, 0, 3, {0x01}, kMaster, 0, true), Connected(), TVerdict::UnknownType,
       TCheck::Ok, TCheck::NotChecked, TPNumCheck::NotChecked, false},
  };
  // SCOPED_TRACE names the case in any failure message from the loop.
  for (const ReceivedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TK2Inspection got = InspectReceived(c.packet, c.state);
    EXPECT_EQ(got.Verdict, c.verdict);
    EXPECT_EQ(got.Crc, c.crc);
    EXPECT_EQ(got.Auth, c.auth);
    EXPECT_EQ(got.PNum, c.pnum);
    // The plain payload is compared only where the right key decrypted it.
    if (c.plain_expected) {
      EXPECT_EQ(got.Plain, kFrames);
    }
    // Whenever the number is judged, even for sync or out-of-sequence packets, the inspection
    // reports the state's expected number 9.
    if (c.pnum != TPNumCheck::NotChecked) {
      EXPECT_EQ(got.ExpectedPNum, 9);
    }
  }
}

// Worked example: the expected counter is 0x1FE with low byte 0xFE. The packet's key number 0x03
// is below that, so the low byte wrapped: 0x200 + 0x03 = 0x203.
TEST(PacketInspector, TheKeyCounterIsCompletedFromTheKeyNumber) {
  // Expected 0x1FE, key number 0x03: the low byte wrapped, 0x203.
  const TK2Inspection got =
      InspectReceived(BuildPacket(DataPackage, kWorking, 9, kFrames, kRxWork, 0x203, true), Connected());
  EXPECT_EQ(got.Key, TCaptureKey::Working);
  EXPECT_EQ(got.KeyCounter, 0x203u);
}

// For sent packets the caller supplies the counter, and the key follows the flags: pfWorkingKey
// selects TxWorkKey, plain pfEncrypted selects the master key.
TEST(PacketInspector, SentPacketsAreDecryptedWithTheSendingKeyAndTheirCounter) {
  const Bytes working = BuildPacket(DataPackage, kWorking, 4, kFrames, kTxWork, 0x55, false);
  TK2Inspection got = InspectSent(working, 0x55, Connected());
  EXPECT_EQ(got.Crc, TCheck::Ok);
  EXPECT_EQ(got.Auth, TCheck::Ok);
  EXPECT_EQ(got.Key, TCaptureKey::Working);
  EXPECT_EQ(got.Plain, kFrames);

  const Bytes master = BuildPacket(ServicePackage, pfEncrypted | pfSync, 4, kFrames, kMaster, 0x1234, false);
  got = InspectSent(master, 0x1234, Connected());
  EXPECT_EQ(got.Key, TCaptureKey::Master);
  EXPECT_EQ(got.Auth, TCheck::Ok);
  EXPECT_EQ(got.Plain, kFrames);

  // Plain packets carry their payload in the raw bytes: nothing decrypted.
  got = InspectSent(BuildPacket(ServicePackage, pfSync, 4, kFrames, kMaster, 0, false), 0, Connected());
  EXPECT_EQ(got.Auth, TCheck::NotChecked);
  EXPECT_TRUE(got.Plain.empty());
}

}  // namespace
}  // namespace kavor2::device

namespace kavor2::device {
namespace {

// With Backlog set, the connection gate and the packet number are skipped, but authentication
// still runs. So number 30, far from the expected 9, is accepted.
TEST(PacketInspector, WithPacketsStillQueuedTheGateAndTheNumberAreNotJudged) {
  // The device's working key assignment still waits for the engine: its
  // data packet right behind it is not refused for want of a connection.
  TInspectionState state = NotConnected();
  state.Backlog = true;
  const TK2Inspection got =
      InspectReceived(BuildPacket(DataPackage, kWorking, 30, kFrames, kRxWork, 0x203, true), state);
  EXPECT_EQ(got.Verdict, TVerdict::Accepted);
  EXPECT_EQ(got.Auth, TCheck::Ok);
  EXPECT_EQ(got.PNum, TPNumCheck::NotChecked);
  EXPECT_EQ(got.Plain, kFrames);
}

}  // namespace
}  // namespace kavor2::device
