#pragma once
// Numbered data frames: every data frame a device sends carries, after its
// content, the device's own sequence number, so a checker on the client
// side can tell which frames arrived, which twice and which never. The
// numbering also maps the service's data receipts back to the frames they
// acknowledge. One per device, living as long as the simulator; not
// thread-safe.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "k2sim/k2sim_device.h"

namespace kavor2::k2sim {

inline constexpr std::size_t kSequenceSize = 4;  // after the content, most significant byte first

// A data frame: its length byte (which counts itself), then the content.
Bytes FrameOf(const Bytes& content);

class TFrameNumbering {
 public:
  // The next frame: its length byte, the content, the next number (from 1).
  Bytes Next(const Bytes& content);
  // The data packet of `sim` carrying the frame alone, remembered under its
  // PNum until a receipt names it.
  Bytes Packet(TSimDevice& sim, const Bytes& frame);
  // The frames that the positive data receipts `sim` took since the last
  // look acknowledge, in order, each once. A receipt that names no frame
  // waiting (a repeated one, or the one the service sends for the last frame
  // it accepted when a packet failed its numbering check) gives nothing.
  // Each key exchange starts a new session: frames sent in an earlier one
  // are not acknowledged any more, whatever PNums the new one names. (Look
  // after every packet received, so no receipt of a session is looked at
  // after the next key exchange.)
  std::vector<Bytes> Acknowledged(const TSimDevice& sim);
  // The device side was made anew (a new line): nothing of the old one
  // counts; the numbers go on.
  void NewDevice();

 private:
  struct TWaiting {
    Bytes Frame;
    std::size_t Session;  // the device's key assignments when it was sent
  };

  std::uint32_t next_ = 1;
  std::array<std::optional<TWaiting>, 256> waiting_;  // by PNum
  std::size_t seen_receipts_ = 0;
};

}  // namespace kavor2::k2sim
