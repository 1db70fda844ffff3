/*
 * Builds the byte image of one capture record in the layout that capture_format.h describes. It
 * writes a fixed 36-byte header, then the raw bytes, then the decrypted payload, all into one
 * growing vector. Both variable parts are cut to 65535 bytes so that their 16-bit lengths at
 * offsets 30 and 32 can hold them. Multi-byte integers are written low byte first.
 */
#include "service/capture_format.h"

#include <algorithm>

namespace kavor2::service {
namespace {

constexpr std::uint8_t kMagic0 = 'K';
constexpr std::uint8_t kMagic1 = '2';
// The lengths are 16-bit; nothing on a line comes near (datagrams stop at
// 8 KiB), but a notice text is cut to fit.
constexpr std::size_t kMaxPart = 0xFFFF;

template <typename E>
std::uint8_t Byte(E value) {
  return static_cast<std::uint8_t>(value);
}

// Low byte first: v = 0x1234 written at offset 30 puts 0x34 at 30 and 0x12 at 31; bits above 16
// are dropped.
void PutU16(std::vector<std::uint8_t>& out, std::size_t at, std::size_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace

std::vector<std::uint8_t> EncodeCaptureRecord(const device::TCaptureRecord& record) {
  // The cut lengths are used both in the header and for the copies at the end, so R and P always
  // match the bytes that follow; a 70000-byte raw part is written as its first 65535 bytes.
  const std::size_t raw = std::min(record.Raw.size(), kMaxPart);
  const std::size_t plain = std::min(record.Inspection.Plain.size(), kMaxPart);
  // Zero-filled, so the header bytes that no line below writes (29, 34 and 35) stay 0.
  std::vector<std::uint8_t> out(kCaptureHeaderSize, 0);
  out[0] = kMagic0;
  out[1] = kMagic1;
  out[2] = kCaptureFormatVersion;
  out[3] = static_cast<std::uint8_t>(kCaptureHeaderSize);
  out[4] = Byte(record.Kind);
  out[5] = Byte(record.Direction);
  out[6] = Byte(record.FrameType);
  out[7] = Byte(record.Fate);
  const auto line = static_cast<std::uint32_t>(record.LineId);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(line >> (8 * i));
  // The stored ID is copied back to front (its element 5 lands at offset 12, element 0 at 17);
  // without a device all six bytes are 0xFF.
  for (std::size_t i = 0; i < 6; ++i) out[12 + i] = record.Device ? (*record.Device)[5 - i] : 0xFF;
  const device::TK2Inspection& k2 = record.Inspection;
  out[18] = Byte(k2.Length);
  // A serial reply has a check byte, a K2 packet its CRC: one field.
  out[19] = record.Check != device::TCheck::NotChecked ? Byte(record.Check) : Byte(k2.Crc);
  out[20] = Byte(k2.Auth);
  out[21] = Byte(k2.PNum);
  out[22] = k2.ExpectedPNum;
  out[23] = Byte(k2.Key);
  const std::uint32_t counter = record.Kind == device::TCaptureKind::Notice ? record.Dropped : k2.KeyCounter;
  for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
  out[28] = Byte(k2.Verdict);
  PutU16(out, 30, raw);
  PutU16(out, 32, plain);
  out.insert(out.end(), record.Raw.begin(), record.Raw.begin() + static_cast<std::ptrdiff_t>(raw));
  out.insert(out.end(), k2.Plain.begin(), k2.Plain.begin() + static_cast<std::ptrdiff_t>(plain));
  return out;
}

}  // namespace kavor2::service
