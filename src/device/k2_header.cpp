/*
 * Writes and reads the fixed K2 packet header and holds the small header-level rules around it.
 * Build lays out a length placeholder, version and type, defined flags, PNum, the addresses the
 * flags name and the key counter's low byte; FinishPacket then fills in the length and appends the
 * CRC. ParseK2Header reverses this and locates the payload between the header and its trailer. The
 * other functions check or peek raw packets, sort received data packets by numbering, and merge
 * status words into the profile.
 */
#include "device/k2_header.h"

#include <array>

#include "device/byte_reader.h"
#include "device/byte_writer.h"
#include "device/crc.h"
#include "platform/errors.h"

namespace kavor2::device {
namespace {

constexpr char kPacketTooLongText[] = "Range check error";
constexpr std::uint8_t kLowByteMask = 0xFF;

struct StatusBit {
  std::uint8_t status;
  std::uint8_t profile;
};

// Bits the device reports about itself, copied into the profile.
constexpr std::array<StatusBit, 4> kDeviceOwnBits = {{
    {0x01, kProfileDeviceBit2},
    {0x02, kProfileDeviceBit3},
    {0x10, kProfileDeviceBit6},
    {0x20, kProfileDataAllowed},
}};

// The device's copy of the bits this system chose.
constexpr std::array<StatusBit, 4> kEchoedBits = {{
    {0x04, kProfileBit0},
    {0x08, kProfileGetEvent},
    {0x40, kProfileBit4},
    {0x80, kProfileGetCmd},
}};

// Bytes past the end read as 0, so peeks at a truncated packet stay in bounds.
std::uint8_t ByteAt(std::span<const std::uint8_t> packet, std::size_t offset) {
  return offset < packet.size() ? packet[offset] : 0;
}

}  // namespace

std::vector<std::uint8_t> TK2Header::Build() const {
  const TK2PacketFlags wire = Flags & kDefinedFlagsMask;
  std::vector<std::uint8_t> stream;
  AppendU8(stream, 0);  // length, written last
  AppendU8(stream, static_cast<std::uint8_t>((Version << kVersionShift) | (DType & kDTypeMask)));
  AppendU8(stream, wire);
  AppendU8(stream, PNum);
  if (wire & pfSenderAddress) AppendBytes(stream, SenderAddress);
  if (wire & pfReceiverAddress) AppendBytes(stream, ReceiverAddress);
  // Only the low byte travels; the receiver rebuilds the full counter with ReconstructCounter.
  if (wire & pfEncrypted) AppendU8(stream, static_cast<std::uint8_t>(KeyCounter & kLowByteMask));
  return stream;
}

// Undefined bits are dropped, and each address bit is cleared when the settings keep that address
// off the wire.
TK2PacketFlags TK2Header::WireFlags(TK2PacketFlags flags, bool sender_on_wire, bool receiver_on_wire) {
  TK2PacketFlags wire = flags & kDefinedFlagsMask;
  if (!sender_on_wire) wire &= static_cast<TK2PacketFlags>(~pfSenderAddress);
  if (!receiver_on_wire) wire &= static_cast<TK2PacketFlags>(~pfReceiverAddress);
  return wire;
}

// Addresses start as the caller's absent values, so a flag that is not set leaves that default in
// place.
TK2ParsedHeader ParseK2Header(std::span<const std::uint8_t> packet, const DeviceId& absent_sender,
                              const DeviceId& absent_receiver) {
  TK2ParsedHeader parsed;
  TK2Header& h = parsed.Header;
  ByteReader reader(packet);

  std::uint8_t length = 0;
  std::uint8_t version_type = 0;
  std::uint8_t raw_flags = 0;
  std::uint8_t pnum = 0;
  const bool have_length = reader.ReadU8(length);
  const bool have_type = have_length && reader.ReadU8(version_type);
  const bool have_flags = have_type && reader.ReadU8(raw_flags);
  const bool have_pnum = have_flags && reader.ReadU8(pnum);
  // Fields are stored before the completeness check, so a truncated packet still reports what was
  // read, with zeros for the rest.
  h.LengthByte = length;
  h.Version = static_cast<std::uint8_t>(version_type >> kVersionShift);
  h.DType = version_type & kDTypeMask;
  h.RawFlags = raw_flags;
  h.Flags = raw_flags & kDefinedFlagsMask;
  h.PNum = pnum;
  h.SenderAddress = absent_sender;
  h.ReceiverAddress = absent_receiver;
  // Each early return leaves Result, PayloadOffset and PayloadSize at their defaults.
  if (!have_pnum) return parsed;

  if ((h.Flags & pfSenderAddress) && !reader.ReadBytes(h.SenderAddress)) return parsed;
  if ((h.Flags & pfReceiverAddress) && !reader.ReadBytes(h.ReceiverAddress)) return parsed;

  const bool encrypted = (h.Flags & pfEncrypted) != 0;
  // The trailer is the CRC, plus the authentication code when encrypted; everything between the
  // header and the trailer is payload.
  std::size_t trailer = kCrcSize;
  if (encrypted) {
    if (!reader.ReadU8(h.KeyNumber)) return parsed;
    trailer += kAuthCodeSize;
  }
  if (reader.Remaining() < trailer) return parsed;

  const std::size_t payload_start = reader.Position();
  const std::size_t payload_size = reader.Remaining() - trailer;
  if (!reader.Skip(payload_size)) return parsed;
  if (encrypted && !reader.ReadU32(h.AuthCode)) return parsed;
  parsed.PayloadOffset = payload_start;
  parsed.PayloadSize = payload_size;
  // A wrong version still gets its payload offset and size, so the caller can trace it.
  parsed.Result = h.Version == kK2Version ? TK2HeaderResult::Ok : TK2HeaderResult::BadVersion;
  return parsed;
}

void TK2Header::WriteLength(std::vector<std::uint8_t>& stream) {
  // The length counts the CRC that AppendCrc adds next. FinishPacket must call this first, because
  // the CRC covers the length byte.
  const std::size_t length = stream.size() + kCrcSize;
  // An empty stream has no length slot to write.
  if (stream.empty() || length > kMaxPacketLength) throw platform::RangeError(kPacketTooLongText);
  stream[kOffsetLength] = static_cast<std::uint8_t>(length);
}

void TK2Header::AppendCrc(std::vector<std::uint8_t>& stream) { AppendU16(stream, Crc16(stream)); }

void TK2Header::FinishPacket(std::vector<std::uint8_t>& stream) {
  WriteLength(stream);
  AppendCrc(stream);
}

bool TK2Header::CheckLength(std::span<const std::uint8_t> packet) {
  // The length byte must equal the real packet size.
  return packet.size() >= kMinPacketLength && packet[kOffsetLength] == packet.size();
}

bool TK2Header::CheckCrc(std::span<const std::uint8_t> packet) {
  // A packet passes when the CRC over all of its bytes, trailer included, comes out 0.
  return packet.size() >= kCrcSize && Crc16(packet) == 0;
}

std::uint8_t TK2Header::PeekDType(std::span<const std::uint8_t> packet) {
  return ByteAt(packet, kOffsetVersionType) & kDTypeMask;
}

TK2PacketFlags TK2Header::PeekFlags(std::span<const std::uint8_t> packet) {
  return ByteAt(packet, kOffsetFlags) & kDefinedFlagsMask;
}

std::uint8_t TK2Header::PeekPNum(std::span<const std::uint8_t> packet) { return ByteAt(packet, kOffsetPNum); }

bool PassesBeforeConnection(std::uint8_t dtype, TK2PacketFlags flags) {
  // Before a connection, only service packets and plain service receipts are let through.
  return dtype == ServicePackage || (dtype == ServiceReceipt && (flags & pfEncrypted) == 0);
}

TDataNumbering DataNumbering(TK2PacketFlags flags, std::uint8_t pnum, bool await_sync, std::uint8_t expected) {
  const bool sync = (flags & pfSync) != 0;
  const bool resync = (flags & pfResync) != 0;
  // While awaiting sync, a Sync-flagged packet synchronises and any other packet is out of
  // sequence. After that, Sync counts only with Resync. Example: Sync without Resync while not
  // awaiting sync still needs PNum == expected.
  if (sync && (resync || await_sync)) return TDataNumbering::Sync;
  if (await_sync || pnum != expected) return TDataNumbering::OutOfSequence;
  return TDataNumbering::InSequence;
}

// The device's own bits are copied into the profile. The result reports whether any echoed bit
// disagrees with the profile. Example: status 0x04 with kProfileBit0 clear gives true.
bool MergeStatusWord(std::uint8_t& profile, std::uint8_t status) {
  for (const StatusBit& b : kDeviceOwnBits) {
    profile = (status & b.status) ? static_cast<std::uint8_t>(profile | b.profile)
                                  : static_cast<std::uint8_t>(profile & ~b.profile);
  }
  bool differs = false;
  for (const StatusBit& b : kEchoedBits) {
    differs = differs || (((status & b.status) != 0) != ((profile & b.profile) != 0));
  }
  return differs;
}

}  // namespace kavor2::device
