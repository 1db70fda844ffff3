#pragma once
// The capture records the line threads make, once TCaptureTap::On has said
// a capture runs: a UDP datagram or a serial link frame, with the device it
// belongs to and, for a K2 packet, its inspection against that device.
#include <cstdint>
#include <span>

#include "device/capture_tap.h"

namespace kavor2::device {

class TDevice;

// A datagram of an Ethernet line, prefix included, as it left or arrived.
TCaptureRecord DatagramRecord(std::int32_t line_id, TCaptureDirection direction, std::span<const std::uint8_t> datagram,
                              TCaptureFate fate, const TDevice* device);

// A serial link frame, unstuffed (a command frame keeps its two sync bytes).
TCaptureRecord SerialRecord(std::int32_t line_id, TCaptureDirection direction, TSerialFrameType type,
                            std::span<const std::uint8_t> frame, TCheck check, TCaptureFate fate,
                            const TDevice* device);

// Adds the inspection of the K2 packet the record carries: received ones
// against the device's state now (call it before the packet is queued),
// sent ones with the key counter the engine used. Without a device only the
// length and the CRC are checked.
void InspectPacket(TCaptureRecord& record, std::span<const std::uint8_t> packet, const TDevice* device,
                   std::uint32_t sent_key_counter = 0);

}  // namespace kavor2::device
