/*
 * Serializes pcapng blocks into byte vectors, least significant byte first. Each public function
 * builds a block body field by field, adds text options and the end-of-options marker, then wraps
 * the body with Block. Padding after each variable-length part keeps every body a multiple of 4
 * bytes, which the total length in Block relies on.
 */
#include "service/pcapng.h"

namespace kavor2::service::pcapng {
namespace {

constexpr std::uint16_t kOptionEnd = 0;
constexpr std::uint16_t kOptionShbUserAppl = 4;
constexpr std::uint16_t kOptionIfName = 2;
constexpr std::uint16_t kOptionIfDescription = 3;
constexpr std::uint16_t kMajorVersion = 1;
constexpr std::uint16_t kMinorVersion = 0;
constexpr std::uint32_t kNoSnapLength = 0;
constexpr std::size_t kAlignment = 4;
// Options are limited by their 16-bit length.
constexpr std::size_t kMaxOptionLength = 0xFFFF;

// Low byte first, matching the byte-order magic written in the section header.
void U16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void U32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Pad(Bytes& out) {
  while (out.size() % kAlignment != 0) out.push_back(0);
}

void TextOption(Bytes& out, std::uint16_t code, std::string_view text) {
  if (text.size() > kMaxOptionLength) text = text.substr(0, kMaxOptionLength);
  U16(out, code);
  U16(out, static_cast<std::uint16_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
  Pad(out);
}

void EndOptions(Bytes& out) {
  U16(out, kOptionEnd);
  U16(out, 0);
}

// Type, total length, body, total length again.
Bytes Block(std::uint32_t type, const Bytes& body) {
  // 12 bytes: the type and the two copies of the total length.
  const auto total = static_cast<std::uint32_t>(body.size() + 12);
  Bytes out;
  out.reserve(total);
  U32(out, type);
  U32(out, total);
  out.insert(out.end(), body.begin(), body.end());
  U32(out, total);
  return out;
}

}  // namespace

Bytes SectionHeader(std::string_view application) {
  Bytes body;
  U32(body, kByteOrderMagic);
  U16(body, kMajorVersion);
  U16(body, kMinorVersion);
  // Section length: not given (-1).
  U32(body, 0xFFFFFFFF);
  U32(body, 0xFFFFFFFF);
  TextOption(body, kOptionShbUserAppl, application);
  EndOptions(body);
  return Block(kSectionHeaderBlock, body);
}

Bytes InterfaceDescription(std::uint16_t link_type, std::string_view name, std::string_view description) {
  Bytes body;
  U16(body, link_type);
  U16(body, 0);
  // A snap length of 0 means packets are not truncated.
  U32(body, kNoSnapLength);
  TextOption(body, kOptionIfName, name);
  TextOption(body, kOptionIfDescription, description);
  EndOptions(body);
  return Block(kInterfaceDescriptionBlock, body);
}

Bytes EnhancedPacket(std::uint32_t interface_id, std::chrono::system_clock::time_point time,
                     const std::vector<std::uint8_t>& data) {
  // The 64-bit microsecond count is stored as a high word and then a low word.
  const auto micros = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count());
  Bytes body;
  body.reserve(data.size() + 24);
  U32(body, interface_id);
  U32(body, static_cast<std::uint32_t>(micros >> 32));
  U32(body, static_cast<std::uint32_t>(micros));
  // Captured and original lengths are equal because records are written whole. Example: 5 data
  // bytes give a 25-byte body, padded to 28, so the block is 40 bytes.
  U32(body, static_cast<std::uint32_t>(data.size()));
  U32(body, static_cast<std::uint32_t>(data.size()));
  body.insert(body.end(), data.begin(), data.end());
  Pad(body);
  return Block(kEnhancedPacketBlock, body);
}

}  // namespace kavor2::service::pcapng
