#pragma once
// The packet capture as the line threads see it: a record per frame that
// crossed a line, in either direction, and the tap they hand records to.
// The tap only says whether a capture is running and passes records on; the
// host's writer (which makes the file) sits behind ICaptureWriter.
//
// Cost. With no capture running, a line thread pays one relaxed atomic load
// per frame (TCaptureTap::On) and nothing else: records are built only after
// that check says yes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device/id_key_text.h"

namespace kavor2::device {

// What a record holds: the wire bytes of one UDP datagram or of one serial
// link frame (unstuffed), or a notice of the capture itself.
enum class TCaptureKind : std::uint8_t { Datagram = 1, SerialFrame = 2, Notice = 3 };

enum class TCaptureDirection : std::uint8_t { In = 0, Out = 1 };

// The frames of the serial link layer.
enum class TSerialFrameType : std::uint8_t {
  None = 0,
  Command = 1,       // 0xFF 0xFF, address part, command, check byte
  Reply = 2,         // code, check byte
  Data = 3,          // a length frame carrying a K2 packet
  Connect = 4,       // the length frame after the connect command
  Search = 5,        // the search probe: command part and its length frame
  SearchAnswer = 6,  // the byte an unaddressed device answers a probe with
  QueryAnswer = 7,   // the 9 bytes after a query reply
};

// What the line did with the frame.
enum class TCaptureFate : std::uint8_t {
  None = 0,
  Passed = 1,            // received: handed on (to the device, or to the exchange); sent: on the wire
  SendFailed = 2,
  BadPrefix = 3,         // not a datagram of the protocol
  NoDevice = 4,          // no device of the line sent it
  OtherReceiver = 5,     // addressed to another line
  Malformed = 6,         // too short for what it announces
  QueueFull = 7,         // the device's receive queue was full
  OwnId = 8,             // this system's own ID message, heard back
  Unanswered = 9,        // an ID request of an unknown device, auto-add off
  Repeated = 10,         // serial: a frame acknowledged before, acknowledged again
  WrongLength = 11,      // serial: the frame's length byte does not match
};

// The result of one check: not made, passed, failed.
enum class TCheck : std::uint8_t { NotChecked = 0, Ok = 1, Failed = 2 };

// The packet-number check of a received data packet.
enum class TPNumCheck : std::uint8_t { NotChecked = 0, InSequence = 1, Sync = 2, OutOfSequence = 3 };

// What the device's engine does with a received K2 packet, as its checks
// decide at the moment the packet arrives.
enum class TVerdict : std::uint8_t {
  None = 0,
  Accepted = 1,
  BadLength = 2,
  BadCrc = 3,
  NotConnected = 4,  // only the key exchange may pass before a connection
  BadHeader = 5,
  AuthFailed = 6,
  OutOfSequence = 7,  // acknowledged, not delivered
  Disabled = 8,       // the device may not communicate
  UnknownType = 9,
};

enum class TCaptureKey : std::uint8_t { None = 0, Master = 1, Working = 2 };

// The checks of a K2 packet and its plain payload.
struct TK2Inspection {
  TCheck Length = TCheck::NotChecked;
  TCheck Crc = TCheck::NotChecked;
  TCheck Auth = TCheck::NotChecked;
  TPNumCheck PNum = TPNumCheck::NotChecked;
  std::uint8_t ExpectedPNum = 0;
  TCaptureKey Key = TCaptureKey::None;
  std::uint32_t KeyCounter = 0;
  TVerdict Verdict = TVerdict::None;
  // The decrypted payload of an encrypted packet; empty otherwise.
  std::vector<std::uint8_t> Plain;
};

struct TCaptureRecord {
  std::chrono::system_clock::time_point Time;
  TCaptureKind Kind = TCaptureKind::Datagram;
  TCaptureDirection Direction = TCaptureDirection::In;
  TSerialFrameType FrameType = TSerialFrameType::None;
  TCaptureFate Fate = TCaptureFate::None;
  std::int32_t LineId = -1;
  bool SerialLine = false;
  std::optional<DeviceId> Device;  // stored order
  // The check byte of a serial reply; for K2 packets the inspection's.
  TCheck Check = TCheck::NotChecked;
  TK2Inspection Inspection;
  std::vector<std::uint8_t> Raw;  // as it crossed the wire (serial: unstuffed)
  std::uint32_t Dropped = 0;      // notices: records lost since the last notice
};

// The host's side: takes records from any thread and must never block them
// for long (a bounded queue to a writer thread).
class ICaptureWriter {
 public:
  virtual ~ICaptureWriter() = default;
  virtual void Write(TCaptureRecord record) = 0;
};

class TCaptureTap {
 public:
  // Without a writer the tap never turns on.
  explicit TCaptureTap(std::shared_ptr<ICaptureWriter> writer = nullptr) : writer_(std::move(writer)) {}

  // The hot-path check: is a capture running?
  bool On() const { return on_.load(std::memory_order_relaxed); }
  // Starts or stops handing records on; returns On() afterwards.
  bool SetOn(bool on) {
    on_.store(on && writer_ != nullptr, std::memory_order_relaxed);
    return On();
  }
  // Stamps the record's time and hands it to the writer (nothing when off).
  void Write(TCaptureRecord record) const {
    if (!On()) return;
    record.Time = std::chrono::system_clock::now();
    writer_->Write(std::move(record));
  }

 private:
  std::atomic<bool> on_{false};
  const std::shared_ptr<ICaptureWriter> writer_;
};

}  // namespace kavor2::device
