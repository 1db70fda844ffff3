/*
 * Builds the capture records that the line threads fill for each datagram or serial frame.
 * BaseRecord fills the fields both kinds share and copies the raw bytes, and DatagramRecord and
 * SerialRecord wrap it; the serial one also adds the frame type and its check. InspectPacket then
 * adds the K2 inspection, either the length and CRC alone or a full inspection against a snapshot
 * of the device's state, which it wipes before returning.
 */
#include "device/line_capture.h"

#include "device/device.h"
#include "device/k2_header.h"
#include "device/packet_inspector.h"

namespace kavor2::device {
namespace {

TCaptureRecord BaseRecord(std::int32_t line_id, TCaptureKind kind, TCaptureDirection direction,
                          std::span<const std::uint8_t> bytes, TCaptureFate fate, const TDevice* device) {
  TCaptureRecord record;
  record.Kind = kind;
  record.Direction = direction;
  record.Fate = fate;
  record.LineId = line_id;
  // Derived from the kind, so a serial frame record is always marked as coming from a serial line.
  record.SerialLine = kind == TCaptureKind::SerialFrame;
  // Without a device the record's Device keeps its default value.
  if (device != nullptr) record.Device = device->Id();
  record.Raw.assign(bytes.begin(), bytes.end());
  return record;
}

}  // namespace

TCaptureRecord DatagramRecord(std::int32_t line_id, TCaptureDirection direction, std::span<const std::uint8_t> datagram,
                              TCaptureFate fate, const TDevice* device) {
  return BaseRecord(line_id, TCaptureKind::Datagram, direction, datagram, fate, device);
}

TCaptureRecord SerialRecord(std::int32_t line_id, TCaptureDirection direction, TSerialFrameType type,
                            std::span<const std::uint8_t> frame, TCheck check, TCaptureFate fate,
                            const TDevice* device) {
  TCaptureRecord record = BaseRecord(line_id, TCaptureKind::SerialFrame, direction, frame, fate, device);
  record.FrameType = type;
  record.Check = check;
  return record;
}

void InspectPacket(TCaptureRecord& record, std::span<const std::uint8_t> packet, const TDevice* device,
                   std::uint32_t sent_key_counter) {
  if (device == nullptr) {
    TK2Inspection& out = record.Inspection;
    out.Length = TK2Header::CheckLength(packet) ? TCheck::Ok : TCheck::Failed;
    // The CRC is checked only once the length holds; after a failed length check, Crc keeps its
    // default.
    if (out.Length == TCheck::Ok) out.Crc = TK2Header::CheckCrc(packet) ? TCheck::Ok : TCheck::Failed;
    return;
  }
  // The inspection works on a copy of the device's state taken now, and the copy is wiped once the
  // inspection is done so it does not outlive the call.
  TInspectionState state = InspectionStateOf(*device);
  // Received packets are checked against that state alone; sent ones also need the key counter the
  // engine encrypted them under.
  record.Inspection = record.Direction == TCaptureDirection::In ? InspectReceived(packet, state)
                                                                : InspectSent(packet, sent_key_counter, state);
  WipeInspectionState(state);
}

}  // namespace kavor2::device
