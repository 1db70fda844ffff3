#pragma once
// The checks of a K2 packet for the packet capture, made beside the engine
// rather than inside it: the line threads inspect each packet as it crosses
// the wire, against a copy of the device's keys and numbering as they stand
// then. A received packet is inspected before it is queued for the device,
// so the copy is the state its engine will check it against (unless an
// earlier packet of the same device is still waiting in its queue, which the
// protocol's one-data-packet-in-flight makes rare; see
// TInspectionState::Backlog). Nothing here changes a device.
#include <cstdint>
#include <span>

#include "device/capture_tap.h"
#include "device/fixed_keys.h"
#include "device/id_key_text.h"

namespace kavor2::device {

class TDevice;

// What the inspection needs of a device. Holds keys: wipe it after use
// (WipeInspectionState).
struct TInspectionState {
  DeviceId Id{};
  DeviceId LineAddress{};
  bool Enabled = false;
  bool Connected = false;
  DeviceKey MasterKey{};
  DeviceKey RxWorkKey{};
  DeviceKey TxWorkKey{};
  std::uint32_t RxWorkCounter = 0;
  std::uint32_t RxMasterCounter = 0;
  bool AwaitSync = true;
  std::uint8_t ExpectedDataPNum = 0;
  // Earlier packets of the device still wait for its engine: the state
  // lags behind them, so the connection gate and the packet number are not
  // judged (a burst right after the key exchange, say).
  bool Backlog = false;
};

// A copy of the device's state (takes the device's lock for the copy).
TInspectionState InspectionStateOf(const TDevice& device);
void WipeInspectionState(TInspectionState& state);

// A packet from the device: length, CRC, the connection gate, header,
// packet number and authentication, in the order the engine checks them,
// with the decrypted payload of an encrypted packet. Checks after the first
// failing one are not made, as the engine makes none; the authentication is
// checked also for a packet out of sequence (the engine decrypts it too).
TK2Inspection InspectReceived(std::span<const std::uint8_t> packet, const TInspectionState& state);

// A packet this system built for the device, encrypted (when it is) under
// the full key counter the engine used: its plain payload and checks.
TK2Inspection InspectSent(std::span<const std::uint8_t> packet, std::uint32_t key_counter,
                          const TInspectionState& state);

}  // namespace kavor2::device
