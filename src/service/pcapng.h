#pragma once
// The blocks of a pcapng file that the packet capture writes: a section
// header, one interface description per line and an enhanced packet block
// per record. Little-endian, as the byte-order magic of the section header
// says; every block and option is padded to 32 bits.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavor2::service::pcapng {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint32_t kSectionHeaderBlock = 0x0A0D0D0A;
inline constexpr std::uint32_t kInterfaceDescriptionBlock = 0x00000001;
inline constexpr std::uint32_t kEnhancedPacketBlock = 0x00000006;
inline constexpr std::uint32_t kByteOrderMagic = 0x1A2B3C4D;
// LINKTYPE_USER0: the records carry this system's own record header.
inline constexpr std::uint16_t kLinkTypeUser0 = 147;

// The section header, naming the program that wrote it.
Bytes SectionHeader(std::string_view application);
// An interface: its link type, name and description. Time stamps are in
// microseconds (the format's default resolution).
Bytes InterfaceDescription(std::uint16_t link_type, std::string_view name, std::string_view description);
// A packet of the interface, stamped with the time.
Bytes EnhancedPacket(std::uint32_t interface_id, std::chrono::system_clock::time_point time,
                     const std::vector<std::uint8_t>& data);

}  // namespace kavor2::service::pcapng
