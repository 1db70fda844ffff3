#pragma once
// TK2Header: the header of one K2 packet as a value, with its codec. Parsing
// gives the fields or says why there are none; building writes exactly the
// fields it is given. Neither keeps state between packets nor knows a
// device: packet numbers, key counters and which addresses go on the wire
// are the engine's decisions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/id_key_text.h"
#include "device/k2_packet_format.h"

namespace kavor2::device {

enum class TK2HeaderResult : std::uint8_t {
  Ok,
  BadVersion,  // parsed in full; the version nibble is not 1
  Truncated,   // the flags name fields the packet is too short to hold
};

struct TK2Header {
  std::uint8_t LengthByte = 0;
  std::uint8_t Version = kK2Version;
  std::uint8_t DType = 0;
  std::uint8_t RawFlags = 0;   // byte 2 as received
  TK2PacketFlags Flags = 0;    // bit 0 dropped
  std::uint8_t PNum = 0;
  // Both are always filled, on the wire or not: the cipher's initial block
  // takes them either way.
  DeviceId SenderAddress{};
  DeviceId ReceiverAddress{};
  std::uint8_t KeyNumber = 0;
  // Building: the full counter the payload is encrypted under; its low byte
  // is the key number written. Parsing leaves it 0: only the receiver knows
  // the counter it expects.
  std::uint32_t KeyCounter = 0;
  std::uint32_t AuthCode = 0;

  // The header bytes of a packet to send: length placeholder 0, version and
  // type, Flags (defined bits only), PNum, the addresses Flags names, and for
  // an encrypted packet the key number. The caller clears the address flags
  // of fields its device does not put on the wire (WireFlags).
  std::vector<std::uint8_t> Build() const;

  // Flags without bit 0 and without the address bits the device lacks on
  // the wire, so the wire never announces a field it does not carry.
  static TK2PacketFlags WireFlags(TK2PacketFlags flags, bool sender_on_wire, bool receiver_on_wire);

  // Writes the length byte (stream size + 2 for the CRC still to come) at
  // position 0. Throws platform::RangeError when the packet would exceed 255
  // bytes or the stream is empty; the stream is then unchanged.
  static void WriteLength(std::vector<std::uint8_t>& stream);
  // Appends the CRC-16 of the whole stream, low byte first.
  static void AppendCrc(std::vector<std::uint8_t>& stream);
  // WriteLength, then AppendCrc: the last step of every build.
  static void FinishPacket(std::vector<std::uint8_t>& stream);

  // Byte 0 equals the packet's size, which is at least the smallest packet.
  static bool CheckLength(std::span<const std::uint8_t> packet);
  // The CRC over the whole packet, CRC bytes included, is 0.
  static bool CheckCrc(std::span<const std::uint8_t> packet);

  // Fields of an unparsed packet, for reporting packets that fail earlier
  // checks; 0 when the packet is too short to hold them.
  static std::uint8_t PeekDType(std::span<const std::uint8_t> packet);
  static TK2PacketFlags PeekFlags(std::span<const std::uint8_t> packet);  // bit 0 dropped
  static std::uint8_t PeekPNum(std::span<const std::uint8_t> packet);
};

struct TK2ParsedHeader {
  TK2HeaderResult Result = TK2HeaderResult::Truncated;
  // Filled as far as the bytes go; for Truncated, the fields of bytes 0 to 3
  // that were present.
  TK2Header Header;
  // Where the payload (still encrypted) lies in the packet; empty for
  // Truncated.
  std::size_t PayloadOffset = 0;
  std::size_t PayloadSize = 0;
};

// Parses a whole received packet (length and CRC already checked). An
// address the packet does not carry takes the value given for it: the
// device's ID as sender, the line's address as receiver.
TK2ParsedHeader ParseK2Header(std::span<const std::uint8_t> packet, const DeviceId& absent_sender,
                              const DeviceId& absent_receiver);

// Before the keys are exchanged only the exchange itself may pass: a
// service packet, or a plain service receipt.
bool PassesBeforeConnection(std::uint8_t dtype, TK2PacketFlags flags);

// Where a received data packet stands in the numbering: a sync mark starts
// it over (when asked to, or while the numbering waits for one); otherwise
// the packet must carry the number expected.
enum class TDataNumbering : std::uint8_t { Sync, InSequence, OutOfSequence };
TDataNumbering DataNumbering(TK2PacketFlags flags, std::uint8_t pnum, bool await_sync, std::uint8_t expected);

// Merges a received status word into a profile byte: status bits 0, 1, 4, 5
// give profile bits 2, 3, 6, 7 (the device's own). Returns whether the
// device's copy of this system's bits (status bits 2, 3, 6, 7 against
// profile bits 0, 1, 4, 5) differs; the device sends a new status word for
// that once its last one has been acknowledged.
bool MergeStatusWord(std::uint8_t& profile, std::uint8_t status);

}  // namespace kavor2::device
