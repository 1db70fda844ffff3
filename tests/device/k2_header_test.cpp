/*
 * Tests the K2 packet header codec: building outgoing headers, finishing packets with their length
 * byte and CRC, parsing them back, and the length limits of each optional-field layout. The
 * helpers Outgoing, Build and Parse copy the send and receive paths, so a test can build bytes,
 * parse them and compare the two. Parse always passes kDeviceId and kLineAddress, which the parser
 * uses for any address absent from the wire. The hostile-input tests take the packets from
 * SamplePackets through every prefix and every single-bit flip, and require CheckLength, CheckCrc
 * and ParseK2Header to refuse them or stay within the bytes. A table then checks how
 * MergeStatusWord folds the device's status bits into a profile byte.
 */
#include "device/k2_header.h"

#include <gtest/gtest.h>

#include <vector>

#include "device/crc.h"
#include "device/k2_frames.h"
#include "platform/errors.h"
#include "test_bytes.h"

namespace kavor2::device {
namespace {

using test::Hex;
using test::HexArray;

// The device's own ID. Parse passes it as the default sender of a received packet that carries no
// sender address.
const DeviceId kDeviceId = HexArray<6>("AB 05 04 03 02 01");
const DeviceId kLineAddress = HexArray<6>("40 00 80 3C 4D 5E");

// The header of a packet this system sends to the device.
TK2Header Outgoing(std::uint8_t dtype, TK2PacketFlags flags, std::uint8_t pnum, std::uint32_t key_counter = 0) {
  // The line is the sender and the device the receiver, as on every packet this system sends.
  // KeyCounter stays zero unless a test asks for a counter.
  TK2Header header;
  header.DType = dtype;
  header.Flags = flags;
  header.PNum = pnum;
  header.SenderAddress = kLineAddress;
  header.ReceiverAddress = kDeviceId;
  header.KeyCounter = key_counter;
  return header;
}

// Builds a packet the way the send path does: header, payload (with a fake
// authentication code when encrypted), length and CRC.
std::vector<std::uint8_t> Build(const TK2Header& header, const std::vector<std::uint8_t>& payload,
                                std::uint32_t auth = 0xCAFEF00D) {
  // header.Build gives the header bytes, and the payload follows them directly.
  std::vector<std::uint8_t> packet = header.Build();
  packet.insert(packet.end(), payload.begin(), payload.end());
  // The auth code goes out least significant byte first: 0xCAFEF00D becomes 0D F0 FE CA.
  if (header.Flags & pfEncrypted) {
    for (int shift = 0; shift < 32; shift += 8) packet.push_back(static_cast<std::uint8_t>(auth >> shift));
  }
  // This runs last, after the auth code is appended, so the length byte counts the whole packet.
  TK2Header::FinishPacket(packet);
  return packet;
}

// Parses as the service does: absent addresses are the device's and the line's.
TK2ParsedHeader Parse(const std::vector<std::uint8_t>& packet) { return ParseK2Header(packet, kDeviceId, kLineAddress); }

// Copies exactly the span the parser reported. EveryPrefixIsRefused checks that this span always
// lies inside the packet.
std::vector<std::uint8_t> PayloadOf(const std::vector<std::uint8_t>& packet, const TK2ParsedHeader& parsed) {
  const auto start = packet.begin() + static_cast<std::ptrdiff_t>(parsed.PayloadOffset);
  return {start, start + static_cast<std::ptrdiff_t>(parsed.PayloadSize)};
}

// The full layout: encrypted (key number and auth code present), working key, acknowledgement
// requested, and both addresses through kAddressFlags.
constexpr TK2PacketFlags kEthernetData = pfEncrypted | pfWorkingKey | pfAckRequest | kAddressFlags;

TEST(K2Header, ServicePacketVectorBuildsAndParses) {
  const auto packet = Build(Outgoing(ServicePackage, 0, 5), Hex("03 01 0B"));
  // The flags are zero, so no optional field is written: the packet is the fixed header, three
  // payload bytes and the CRC, nine bytes in all.
  EXPECT_EQ(packet, Hex("09 11 00 05 03 01 0B 15 52"));

  ASSERT_TRUE(TK2Header::CheckLength(packet));
  ASSERT_TRUE(TK2Header::CheckCrc(packet));
  const TK2ParsedHeader parsed = Parse(packet);
  ASSERT_EQ(parsed.Result, TK2HeaderResult::Ok);
  const std::vector<std::uint8_t> payload = PayloadOf(packet, parsed);
  EXPECT_EQ(payload, Hex("03 01 0B"));
  // The length byte equals the packet's size, here 9.
  EXPECT_EQ(parsed.Header.LengthByte, 9);
  EXPECT_EQ(parsed.Header.Version, kK2Version);
  EXPECT_EQ(parsed.Header.DType, ServicePackage);
  EXPECT_EQ(parsed.Header.PNum, 5);
  EXPECT_EQ(parsed.Header.Flags, 0);
  // The payload then decodes as a service frame, in this case the profile request command.
  const TK2ServiceFrame frame = ReadServiceFrame(payload);
  EXPECT_EQ(frame.FType, ftCommand);
  EXPECT_EQ(frame.Command, cmdProfileRequest);
}

// Covers each optional field alone and in combination, an empty payload, and encryption without
// addresses.
TEST(K2Header, OptionalFieldsRoundTrip) {
  struct Case {
    TK2PacketFlags flags;
    std::size_t payload_size;
  };
  const Case cases[] = {
      {kEthernetData, 17},
      {pfEncrypted | kAddressFlags, 0},
      {pfSync | pfResync | kAddressFlags, 5},
      {pfSenderAddress, 3},
      {pfEncrypted | pfWorkingKey | pfSync, 16},
      {0, 0},
  };
  // Every byte of the counter differs, so only its low byte (0x44) can come back as the key
  // number.
  const std::uint32_t counter = 0x11223344;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload(c.payload_size);
    // The payload bytes run 0xA0, 0xA1, and so on, so a payload offset that is off by one cannot
    // compare equal.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
    const auto packet = Build(Outgoing(DataPackage, c.flags, 40, counter), payload);

    const bool encrypted = (c.flags & pfEncrypted) != 0;
    // For example, kEthernetData with 17 payload bytes gives kFixedHeaderSize + 2 * kAddressSize +
    // kKeyNumberSize + kAuthCodeSize + 17 + kCrcSize.
    const std::size_t optional = ((c.flags & pfSenderAddress) ? kAddressSize : 0) +
                                 ((c.flags & pfReceiverAddress) ? kAddressSize : 0) +
                                 (encrypted ? kKeyNumberSize + kAuthCodeSize : 0);
    EXPECT_EQ(packet.size(), kFixedHeaderSize + optional + payload.size() + kCrcSize);

    ASSERT_TRUE(TK2Header::CheckLength(packet));
    ASSERT_TRUE(TK2Header::CheckCrc(packet));
    const TK2ParsedHeader parsed = Parse(packet);
    ASSERT_EQ(parsed.Result, TK2HeaderResult::Ok);
    EXPECT_EQ(PayloadOf(packet, parsed), payload);
    const TK2Header& in = parsed.Header;
    EXPECT_EQ(in.Flags, c.flags);
    EXPECT_EQ(in.PNum, 40);
    // What this system sent, read back as the device would send it: an
    // absent address takes the default given.
    EXPECT_EQ(in.SenderAddress, (c.flags & pfSenderAddress) ? kLineAddress : kDeviceId);
    EXPECT_EQ(in.ReceiverAddress, (c.flags & pfReceiverAddress) ? kDeviceId : kLineAddress);
    if (encrypted) {
      // Only the counter's low byte goes on the wire as the key number; the parser has no way to
      // rebuild the rest.
      EXPECT_EQ(in.KeyNumber, counter & 0xFF);
      EXPECT_EQ(in.KeyCounter, 0u) << "only the receiver knows the counter it expects";
      EXPECT_EQ(in.AuthCode, 0xCAFEF00Du);
    }
  }
}

// WireFlags clears each address flag whose address is not on the wire. Other flags pass through,
// and bit 0 is always dropped.
TEST(K2Header, WireFlagsKeepOnlyTheAddressesOnTheWire) {
  EXPECT_EQ(TK2Header::WireFlags(kAddressFlags | pfSync | 0x01, false, false), pfSync) << "and never bit 0";
  EXPECT_EQ(TK2Header::WireFlags(kAddressFlags, true, false), pfSenderAddress);
  EXPECT_EQ(TK2Header::WireFlags(kAddressFlags, false, true), pfReceiverAddress);
  // With both addresses on the wire, nothing is cleared.
  EXPECT_EQ(TK2Header::WireFlags(kEthernetData, true, true), kEthernetData);

  // A serial packet: no address on the wire, though the cipher's initial
  // block still takes both from the header.
  const auto packet = Build(Outgoing(ServicePackage, TK2Header::WireFlags(kAddressFlags | pfSync, false, false), 5),
                            Hex("03 01 0B"));
  // Only pfSync is left in the flags byte, so the packet is the same nine bytes long as the plain
  // service packet above.
  EXPECT_EQ(packet[kOffsetFlags], pfSync);
  EXPECT_EQ(packet.size(), 9u);
}

// A hand-made received packet with no address flags and bit 0 of the raw flags set.
TEST(K2Header, ReceivedFieldsDefaultAndDropBitZero) {
  auto packet = Hex("00 13 01 2A 03 01 0B");
  TK2Header::FinishPacket(packet);
  const TK2ParsedHeader parsed = Parse(packet);
  ASSERT_EQ(parsed.Result, TK2HeaderResult::Ok);
  // RawFlags keeps the byte exactly as received, while Flags has bit 0 cleared.
  EXPECT_EQ(parsed.Header.RawFlags, 0x01);
  EXPECT_EQ(parsed.Header.Flags, 0);
  EXPECT_EQ(parsed.Header.DType, DataPackage);
  EXPECT_EQ(parsed.Header.PNum, 0x2A);
  // Both addresses are missing, so the defaults from Parse apply: the device as sender and the
  // line as receiver.
  EXPECT_EQ(parsed.Header.SenderAddress, kDeviceId);
  EXPECT_EQ(parsed.Header.ReceiverAddress, kLineAddress);
}

// A version mismatch is reported as BadVersion, yet the payload offset and size are still filled
// in, so the caller can still read the payload.
TEST(K2Header, OtherVersionStillParses) {
  auto packet = Hex("00 21 00 05 03 01 0B");
  TK2Header::FinishPacket(packet);
  const TK2ParsedHeader parsed = Parse(packet);
  EXPECT_EQ(parsed.Result, TK2HeaderResult::BadVersion);
  EXPECT_EQ(parsed.Header.Version, 2);
  EXPECT_EQ(PayloadOf(packet, parsed), Hex("03 01 0B"));
}

// Each optional field lowers the limit: 249 bytes with none, 244 with encryption alone (5 bytes
// for key number and auth code), and 232 with everything (5 more plus 2 × 6 for the addresses).
TEST(K2Header, LengthLimitsPerOptionalFields) {
  EXPECT_EQ(MaxPayload(false, false, false), 249u);
  EXPECT_EQ(MaxPayload(true, true, true), 232u);
  EXPECT_EQ(MaxPayload(false, false, true), 244u);
  for (int mask = 0; mask < 8; ++mask) {
    const bool sender = mask & 1, receiver = mask & 2, encrypted = mask & 4;
    const TK2PacketFlags flags = (sender ? pfSenderAddress : 0) | (receiver ? pfReceiverAddress : 0) |
                                 (encrypted ? pfEncrypted : 0);
    const std::size_t max = MaxPayload(sender, receiver, encrypted);
    const TK2Header header = Outgoing(DataPackage, flags, 0);
    // For each of the 8 layouts, a payload of exactly the maximum fills kMaxPacketLength.
    EXPECT_EQ(Build(header, std::vector<std::uint8_t>(max)).size(), kMaxPacketLength) << mask;

    std::vector<std::uint8_t> stream = header.Build();
    // One byte past the maximum. The auth code is added for encrypted layouts, because Build would
    // append it too.
    stream.resize(stream.size() + max + 1 + (encrypted ? kAuthCodeSize : 0));
    const auto before = stream;
    // An oversized stream throws RangeError, and the assert below checks that it is not modified.
    EXPECT_THROW(TK2Header::WriteLength(stream), platform::RangeError) << mask;
    EXPECT_EQ(stream, before);
  }
  // 250 payload bytes never fit an Ethernet packet, encrypted or not.
  std::vector<std::uint8_t> stream = Outgoing(DataPackage, kAddressFlags, 0).Build();
  stream.resize(stream.size() + 250);
  EXPECT_THROW(TK2Header::WriteLength(stream), platform::RangeError);
  std::vector<std::uint8_t> empty;
  // An empty stream has no room for a length byte and is refused the same way.
  EXPECT_THROW(TK2Header::WriteLength(empty), platform::RangeError);
}

TEST(K2Header, LengthByteMustMatchTheSize) {
  const auto packet = Hex("09 11 00 05 03 01 0B 15 52");
  EXPECT_TRUE(TK2Header::CheckLength(packet));
  // 8 and 10 are one off the real size of 9; 0 is checked as a length too.
  for (std::uint8_t wrong : {std::uint8_t{8}, std::uint8_t{10}, std::uint8_t{0}}) {
    auto p = packet;
    p[kOffsetLength] = wrong;
    EXPECT_FALSE(TK2Header::CheckLength(p)) << int(wrong);
  }
  // A length byte that agrees with a size below the smallest packet.
  EXPECT_FALSE(TK2Header::CheckLength(Hex("05 11 00 05 00")));
  EXPECT_FALSE(TK2Header::CheckLength({}));
}

// Packets of every optional layout, for the hostile-input tests.
std::vector<std::vector<std::uint8_t>> SamplePackets() {
  // One packet per layout: plain, the full Ethernet layout, encrypted with both addresses,
  // encrypted with no addresses, and receiver address only with an empty payload.
  return {
      Hex("09 11 00 05 03 01 0B 15 52"),
      Build(Outgoing(DataPackage, kEthernetData, 1, 0x55667788), Hex("05 10 20 30 40 03 AA BB")),
      Build(Outgoing(DataReceipt, pfEncrypted | pfSync | kAddressFlags, 2, 7), ReceiptPayload(kReceiptPositive)),
      Build(Outgoing(ServicePackage, pfEncrypted | pfSync, 3, 9), WorkingKeyAssignmentFrame({})),
      Build(Outgoing(ServiceReceipt, pfReceiverAddress, 4), {}),
  };
}

TEST(K2Header, EveryPrefixIsRefused) {
  for (const auto& packet : SamplePackets()) {
    // The part the flags promise besides the payload.
    const TK2PacketFlags flags = packet[kOffsetFlags];
    // The bytes the flags promise besides the payload. A prefix shorter than this cannot hold a
    // complete header.
    const std::size_t fixed = kFixedHeaderSize + kCrcSize + ((flags & pfSenderAddress) ? kAddressSize : 0) +
                              ((flags & pfReceiverAddress) ? kAddressSize : 0) +
                              ((flags & pfEncrypted) ? kKeyNumberSize + kAuthCodeSize : 0);
    for (std::size_t n = 0; n < packet.size(); ++n) {
      std::vector<std::uint8_t> prefix(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(TK2Header::CheckLength(prefix) && TK2Header::CheckCrc(prefix)) << n;
      // The raw prefix has not passed either check, so this tests that the parser never reads past
      // the end of its input.
      const TK2ParsedHeader raw = Parse(prefix);  // must stay within the bytes
      EXPECT_TRUE(raw.Result == TK2HeaderResult::Truncated || raw.Result == TK2HeaderResult::Ok) << n;
      EXPECT_LE(raw.PayloadOffset + raw.PayloadSize, prefix.size()) << n;

      // The same prefix made self-consistent: a forged length byte and CRC.
      if (n < kMinPacketLength) continue;
      // Removing the last kCrcSize bytes and running FinishPacket gives back n bytes with a
      // matching length byte and CRC. The parser can then be reached with a header that is cut
      // short but looks valid.
      std::vector<std::uint8_t> forged(prefix.begin(), prefix.end() - kCrcSize);
      TK2Header::FinishPacket(forged);
      ASSERT_TRUE(TK2Header::CheckLength(forged) && TK2Header::CheckCrc(forged)) << n;
      const TK2ParsedHeader parsed = Parse(forged);
      // When the flags promise more than n bytes, the result is Truncated with no payload.
      // Otherwise the payload is what lies in between: n - fixed bytes, so 0 when n equals fixed.
      if (n < fixed) {
        EXPECT_EQ(parsed.Result, TK2HeaderResult::Truncated) << n;
        EXPECT_EQ(parsed.PayloadSize, 0u) << n;
      } else {
        EXPECT_EQ(parsed.Result, TK2HeaderResult::Ok) << n;
        EXPECT_EQ(parsed.PayloadSize, n - fixed) << n;
      }
    }
  }
}

TEST(K2Header, EverySingleBitFlipFailsTheCrc) {
  for (const auto& packet : SamplePackets()) {
    ASSERT_TRUE(TK2Header::CheckCrc(packet));
    for (std::size_t i = 0; i < packet.size(); ++i) {
      for (int bit = 0; bit < 8; ++bit) {
        auto flipped = packet;
        // Each bit of each byte is flipped on its own copy, the length byte and the CRC bytes
        // included.
        flipped[i] ^= static_cast<std::uint8_t>(1 << bit);
        EXPECT_FALSE(TK2Header::CheckCrc(flipped)) << i << ":" << bit;
      }
    }
  }
}

TEST(K2Header, PeeksReadRawFieldsSafely) {
  // The raw flags byte is A3, but PeekFlags gives A2: the peek also drops bit 0.
  const auto packet = Hex("09 13 A3 07 03 01 0B 00 00");
  EXPECT_EQ(TK2Header::PeekDType(packet), DataPackage);
  EXPECT_EQ(TK2Header::PeekFlags(packet), 0xA2);
  EXPECT_EQ(TK2Header::PeekPNum(packet), 7);
  // Only the bytes before the flags are present. The missing fields read as 0, while DType still
  // comes from the bytes that are there.
  const auto short_packet = Hex("09 13");
  EXPECT_EQ(TK2Header::PeekDType(short_packet), DataPackage);
  EXPECT_EQ(TK2Header::PeekFlags(short_packet), 0);
  EXPECT_EQ(TK2Header::PeekPNum(short_packet), 0);
}

TEST(K2Header, StatusWordMergesTheDevicesBits) {
  struct Case {
    std::uint8_t profile_before;
    std::uint8_t status;
    std::uint8_t profile_after;
    bool echo_differs;
  };
  const Case cases[] = {
      // Device bits 0, 1, 4, 5 = 1, 0, 0, 1: profile bits 2 and 7 set, 3 and 6 cleared.
      {0x59, 0x21, 0x95, true},
      // The device echoes this system's bits 0 and 4 exactly.
      {kInitialProfile, 0x44, kInitialProfile, false},
      {kInitialProfile | kProfileGetEvent, 0x44, kInitialProfile | kProfileGetEvent, true},
      {kInitialProfile | kProfileGetCmd, 0xC4 | 0x20, kInitialProfile | kProfileGetCmd | kProfileDataAllowed, false},
  };
  for (const Case& c : cases) {
    // MergeStatusWord updates the profile in place and returns whether the device's echo of this
    // system's bits differed.
    std::uint8_t profile = c.profile_before;
    EXPECT_EQ(MergeStatusWord(profile, c.status), c.echo_differs) << int(c.status);
    EXPECT_EQ(profile, c.profile_after) << int(c.status);
  }
}

}  // namespace
}  // namespace kavor2::device
