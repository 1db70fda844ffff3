#pragma once
// The packet data of one capture record in the pcapng file (link type
// USER0): this system's record header, then the bytes as they crossed the
// wire, then the decrypted payload. All integers little-endian. The
// Wireshark dissector (packaging/kavor2.lua) reads exactly this.
//
//   off size
//    0   2  magic "K2"
//    2   1  format version, 1
//    3   1  header length, 36 (the raw bytes start there)
//    4   1  record kind: 1 UDP datagram, 2 serial link frame, 3 capture notice
//    5   1  direction: 0 received, 1 sent
//    6   1  serial frame type: 0 none, 1 command, 2 reply, 3 data (K2 packet),
//           4 connect, 5 search probe, 6 search answer, 7 query answer
//    7   1  fate (TCaptureFate): 0 none, 1 passed on / sent, 2 send failed,
//           3 bad prefix, 4 no device, 5 other receiver, 6 malformed,
//           7 device queue full, 8 own ID, 9 unanswered, 10 repeated frame,
//           11 wrong frame length
//    8   4  line ID
//   12   6  device ID as its text reads (most significant byte first);
//           FF FF FF FF FF FF: none
//   18   1  length check     } 0 not checked, 1 ok, 2 failed
//   19   1  CRC check        } (serial replies: the check byte)
//   20   1  authentication   }
//   21   1  packet number: 0 not checked, 1 in sequence, 2 sync, 3 out of sequence
//   22   1  expected packet number (when byte 21 is not 0)
//   23   1  key: 0 none, 1 master key, 2 working key
//   24   4  key counter used; notices: the number of records dropped
//   28   1  verdict (TVerdict): 0 none, 1 accepted, 2 bad length, 3 bad CRC,
//           4 not connected, 5 bad header, 6 authentication failed,
//           7 out of sequence, 8 device disabled, 9 unknown type
//   29   1  0
//   30   2  raw length R
//   32   2  plain length P
//   34   2  0
//   36   R  raw bytes (a datagram with its prefix; a serial frame unstuffed);
//           notices: UTF-8 text
//   36+R P  decrypted payload of an encrypted K2 packet
#include <cstdint>
#include <vector>

#include "device/capture_tap.h"

namespace kavor2::service {

inline constexpr std::uint8_t kCaptureFormatVersion = 1;
inline constexpr std::size_t kCaptureHeaderSize = 36;

std::vector<std::uint8_t> EncodeCaptureRecord(const device::TCaptureRecord& record);

}  // namespace kavor2::service
