/*
 * Runs the bus transactions of one COM port on which this system is the only master. BeginPacket
 * builds and writes a command frame, ReadReply reads and checks the device's two-byte reply,
 * ReceiveFrame reads a length frame into InBuffer, and every frame is handed to Observe while
 * Capturing holds. The port sits behind port_mutex_, taken for one write, read or purge at a time,
 * so settings from the host land between them. check_register_ links each reply to the last
 * command, and frame_device_ names the device in the capture. Poll and Send keep the alternating
 * receive and transmit toggles in the device record, and LinkFailed gives up a link in two stages.
 */
#include "device/com_kavor.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

namespace kavor2::device {

using namespace serial;

namespace {

// Indexed by the TComPortBaudRate ordinal: ordinal 6 (br9600) gives 9600, and ordinal 12 gives
// 115200.
constexpr std::array<int, kBaudOrdinals> kBaudRates = {110,   300,   600,   1200,  2400,  4800,  9600,
                                                       14400, 19200, 38400, 56000, 57600, 115200};
constexpr char kNotOpenSuffix[] = " not open";
constexpr char kSystemPortPrefix[] = "/dev/ttyS";
constexpr char kComName[] = "COM";
// A search answer counts also when the read fails for want of memory: the
// answers of several devices at once can make the driver report that.
constexpr int kOutOfMemory = ENOMEM;

ISerialBusDevice* BusDevice(ICommDevice* device) { return dynamic_cast<ISerialBusDevice*>(device); }

}  // namespace

int BaudOf(int ordinal) {
  // An ordinal outside 0 to 12 (for example -1 or 13) falls back to the last entry, 115200, rather
  // than failing.
  return ordinal >= 0 && ordinal < kBaudOrdinals ? kBaudRates[static_cast<std::size_t>(ordinal)] : kBaudRates.back();
}

TComKavor::TComKavor(TLines* owner, std::string port_dir, TSerialPortOpener opener)
    : TCommunicationsAbstract(owner), port_dir_(std::move(port_dir)), opener_(std::move(opener)) {}

TComKavor::~TComKavor() { Close(); }

std::string TComKavor::PortPath() const {
  const int n = com_port_.load();
  // With port_dir "/comdir" and port 3 this gives "/comdir/COM3". Without a directory it gives
  // "/dev/ttyS2", because system ports count from 0.
  if (!port_dir_.empty()) return port_dir_ + "/" + kComName + std::to_string(n);
  return kSystemPortPrefix + std::to_string(n - 1);
}

bool TComKavor::Open() {
  // Closing first purges and drops any open port. A failed open below therefore leaves the
  // transport closed, not on the old port.
  Close();
  const std::string path = PortPath();
  // Port 0 has no device: /dev/ttyS-1 does not exist.
  std::unique_ptr<ISerialPort> port = opener_ ? opener_(path) : nullptr;
  // A missing opener and a failed open are reported the same way: as the exception, never as a
  // false return.
  if (!port) throw ECommError(path + kNotOpenSuffix);
  std::lock_guard lock(port_mutex_);
  port_ = std::move(port);
  // The setters only store values while the port is closed, so the current settings are applied to
  // each newly opened port.
  port_->Apply(Settings());
  return true;
}

bool TComKavor::Close() {
  std::lock_guard lock(port_mutex_);
  if (port_) {
    // Pending bytes are purged before the port is dropped.
    port_->Purge();
    port_.reset();
  }
  // Close returns false whether or not a port was open.
  return false;
}

bool TComKavor::IsOpen() const {
  std::lock_guard lock(port_mutex_);
  return port_ != nullptr;
}

void TComKavor::SetComPort(std::uint8_t port) {
  std::lock_guard lock(port_mutex_);
  // The number is taken only while closed. A change made while the port is open is dropped, not
  // kept for the next Open.
  if (!port_) com_port_ = port;
}

void TComKavor::SetComPortSpeed(int ordinal) {
  // An out-of-range ordinal is ignored silently. The stored ordinal therefore always stays a valid
  // index for BaudOf.
  if (ordinal < 0 || ordinal >= kBaudOrdinals) return;
  speed_ = ordinal;
  ApplySettings();
}

void TComKavor::SetComPortDataBits(int bits) {
  // Only 5 to 8 data bits are taken; any other value leaves the setting unchanged.
  if (bits < 5 || bits > 8) return;
  data_bits_ = bits;
  ApplySettings();
}

void TComKavor::SetComPortStopBits(TComStopBits bits) {
  stop_bits_ = bits;
  ApplySettings();
}

void TComKavor::SetComPortParity(TComParity parity) {
  parity_ = parity;
  ApplySettings();
}

TSerialSettings TComKavor::Settings() const {
  return {BaudOf(speed_.load()), data_bits_.load(), stop_bits_.load(), parity_.load()};
}

void TComKavor::ApplySettings() {
  std::lock_guard lock(port_mutex_);
  if (port_) port_->Apply(Settings());
}

void TComKavor::SetLineAddress(const DeviceId& address) {
  std::lock_guard lock(line_address_mutex_);
  line_address_ = address;
}

void TComKavor::SetSearchMode(int mode) {
  // Two separate atomic stores: a reader between them can see the old mode in both.
  previous_search_mode_ = search_mode_.load();
  search_mode_ = mode;
}

// ---- Port access ----------------------------------------------------------------

bool TComKavor::Write(std::span<const std::uint8_t> bytes) {
  // An empty write succeeds without touching the port and without updating the last sent size.
  if (bytes.empty()) return true;
  std::size_t put = 0;
  bool failed = false;
  {
    std::lock_guard lock(port_mutex_);
    if (!port_) {
      failed = true;
    } else {
      // The last byte alone: the driver's RTS then drops right after it.
      for (const auto piece : {bytes.first(bytes.size() - 1), bytes.last(1)}) {
        const std::optional<std::size_t> n = port_->Write(piece);
        if (!n) {
          last_system_error_ = port_->LastSystemError();
          failed = true;
          break;
        }
        put += *n;
        // A short first piece stops the loop, so the last byte is never written. The size check
        // below then reports the short write.
        if (*n < piece.size()) break;
      }
    }
  }
  // The purge and the error code come after the lock is released, because Purge takes port_mutex_
  // itself. A closed port counts as a write failure too.
  if (failed) {
    Purge();
    last_error_ = kErrorWrite;
    return false;
  }
  // A short write sets its own error but does not purge.
  if (put < bytes.size()) {
    last_error_ = kErrorShortWrite;
    return false;
  }
  // The last sent size is recorded only after every byte went out.
  SetLastSentSize(bytes.size());
  return true;
}

std::optional<std::size_t> TComKavor::ReadPiece(std::span<std::uint8_t> into) {
  std::lock_guard lock(port_mutex_);
  if (!port_) return std::nullopt;
  // The timeout is read per call, so a timeout raised by SearchNewDevice also governs later reads.
  const std::optional<std::size_t> n = port_->Read(into, ReadTimeOut());
  if (!n) last_system_error_ = port_->LastSystemError();
  return n;
}

void TComKavor::Purge() {
  std::lock_guard lock(port_mutex_);
  if (!port_) return;
  port_->Purge();
  // Drains at most kMaxPurgeReads pieces of kPurgePiece bytes, 16 × 256 = 4096 bytes. The drain
  // stops early at the first empty or failed read.
  std::array<std::uint8_t, kPurgePiece> drop{};
  for (int i = 0; i < kMaxPurgeReads; ++i) {
    const std::optional<std::size_t> n = port_->Read(drop, ReadTimeOut());
    if (!n || *n == 0) break;
  }
}

bool TComKavor::ReceiveFrame(std::size_t expected_length) {
  Bytes frame;
  const TFrameRead result =
      ReadFrame([this](std::span<std::uint8_t> into) { return ReadPiece(into); }, expected_length, frame);
  // Only a read error purges and sets kErrorRead; other failed results leave the port alone.
  if (result == TFrameRead::ReadError) {
    Purge();
    last_error_ = kErrorRead;
  }
  // InBuffer gets whatever was read even on failure, so callers must check the result before using
  // it.
  InBuffer().Assign(frame);
  return result == TFrameRead::Ok;
}

std::optional<std::uint8_t> TComKavor::ReadReply() {
  if (!ReceiveFrame(kReplySize)) return std::nullopt;
  const ByteView reply = InBuffer().Bytes();
  // reply[0] is the code and reply[1] its check byte, derived from the check of the last command
  // frame. A reply therefore matches only the command whose check_register_ is still set.
  const bool valid = reply[1] == ReplyCheck(check_register_, reply[0]);
  if (Capturing()) {
    Observe(TCaptureDirection::In, TSerialFrameType::Reply, reply, valid ? TCheck::Ok : TCheck::Failed,
            valid ? TCaptureFate::Passed : TCaptureFate::Malformed, false);
  }
  if (!valid) {
    Purge();
    return std::nullopt;
  }
  return reply[0];
}

bool TComKavor::ResendCommand() {
  // Resends the wire bytes the last command left in OutBuffer. check_register_ is untouched, so
  // the reply is checked against the same command.
  const Bytes frame(OutBuffer().Bytes().begin(), OutBuffer().Bytes().end());
  const bool written = Write(frame);
  if (Capturing()) {
    Observe(TCaptureDirection::Out, TSerialFrameType::Command, frame, TCheck::NotChecked,
            written ? TCaptureFate::Passed : TCaptureFate::SendFailed, true);
  }
  return written;
}

void TComKavor::Observe(TCaptureDirection direction, TSerialFrameType type, std::span<const std::uint8_t> frame,
                        TCheck check, TCaptureFate fate, bool stuffed) {
  // Frames that are already plain go to the observer as they are: replies, received data and the
  // Connect frame.
  if (!stuffed) {
    observer_->SerialFrame(direction, type, frame, frame_device_, check, fate);
    return;
  }
  // The capture shows frames as they mean, not as they are escaped.
  Bytes plain;
  std::size_t start = 0;
  while (start < frame.size() && start < 2 && frame[start] == kSync) plain.push_back(frame[start++]);
  TUnstuffer unstuffer;
  unstuffer.Feed(frame.subspan(start), plain);
  observer_->SerialFrame(direction, type, plain, frame_device_, check, fate);
}

void TComKavor::LinkFailed(ISerialBusDevice& device) {
  // The first failure on a confirmed link only withdraws the confirmation, so later commands
  // address the device by ID. A failure without confirmation unlinks it.
  if (device.BusLinkConfirmed()) {
    device.SetBusLinkConfirmed(false);
  } else {
    device.SetBusLinked(false);
  }
}

// ---- Transactions -----------------------------------------------------------------

bool TComKavor::BeginPacket(ICommDevice* device, bool addressed, std::uint8_t offset) {
  ISerialBusDevice* bus = BusDevice(device);
  if (!bus) return false;
  // The short address is used only for an addressed command on a confirmed link. Otherwise the
  // device's ID is used, which still reaches a device whose confirmation was withdrawn.
  const Bytes address = addressed && bus->BusLinkConfirmed() ? ShortAddressPart(bus->BusShortAddr())
                                                             : IdAddressPart(bus->BusId());
  const TCommandFrame frame = BuildCommandFrame(address, static_cast<std::uint8_t>(kCmdBase + offset));
  // Stored for ReadReply and Connect, which check the next reply against this command.
  check_register_ = frame.Check;
  OutBuffer().Assign(frame.Wire);
  frame_device_ = device;
  const bool written = Write(frame.Wire);
  if (Capturing()) {
    Observe(TCaptureDirection::Out, TSerialFrameType::Command, frame.Wire, TCheck::NotChecked,
            written ? TCaptureFate::Passed : TCaptureFate::SendFailed, true);
  }
  return written;
}

// The data is stored stuffed, so DataFits compares the escaped size with the capacity.
void TComKavor::SetData(std::span<const std::uint8_t> stream) { data_buffer_ = Stuff(stream); }

bool TComKavor::DataFits(const ISerialBusDevice& device) const {
  // BusStatus is the low nibble of the device's last valid reply, refreshed by Poll, Send and
  // Connect.
  return data_buffer_.size() <= BusCapacity(device.BusStatus());
}

bool TComKavor::Poll(ICommDevice* device) {
  SetCurrentDevice(device);
  ISerialBusDevice* bus = BusDevice(device);
  if (!bus) return false;
  // A failed write here is not checked: it shows up as a missing reply and costs an attempt.
  BeginPacket(device, true, kOffsetPoll);
  bool resend = false;
  int repeated = 0;
  // Each attempt after the first resends the command in OutBuffer. A repeated frame resets the
  // attempt counter, so the loop is bounded by kMaxAttempts per round and by kMaxRepeatedFrames
  // overall.
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Later attempts send the last command again: the poll, or the
    // acknowledge of a repeated frame.
    if (resend) ResendCommand();
    resend = true;
    const std::optional<std::uint8_t> code = ReadReply();
    if (!code) continue;
    // The status is taken from every valid reply, including not-ready and non-data replies.
    bus->SetBusStatus(LowNibble(*code));
    const std::uint8_t meaning = *code & kReplyMeaning;
    // "Not ready" is a valid answer: the poll succeeds with nothing delivered and no link failure.
    if (meaning == kReplyNotReady) return true;
    if (!IsData(meaning)) continue;
    if (!ReceiveFrame(0)) continue;
    // A data meaning equal to the expected receive toggle is a new frame; any other data meaning
    // is a frame acknowledged before.
    const std::uint8_t expected = bus->RxToggle();
    if (Capturing()) {
      // Reported before the acknowledge goes out, as on the wire; the
      // observer inspects the packet before it is handed on.
      const ByteView frame = InBuffer().Bytes();
      // The toggle mismatch is judged first and the length second. A 5-byte frame whose first byte
      // is 5 passes; one whose first byte is 6 is WrongLength.
      const TCaptureFate fate = meaning != expected        ? TCaptureFate::Repeated
                                : frame.size() != frame[0] ? TCaptureFate::WrongLength
                                                           : TCaptureFate::Passed;
      Observe(TCaptureDirection::In, TSerialFrameType::Data, frame, TCheck::NotChecked, fate, false);
    }
    if (meaning == expected) {
      const Bytes frame(InBuffer().Bytes().begin(), InBuffer().Bytes().end());
      // A frame whose length byte disagrees is not acknowledged. The next attempt resends the poll
      // still held in OutBuffer.
      if (frame.size() != frame[0]) continue;
      // The acknowledge goes out and the toggle flips before delivery, so the device is released
      // even while OnReceive runs.
      BeginPacket(device, true, AckFor(meaning));
      bus->SetRxToggle(OtherToggle(meaning));
      DeliverReceived(frame);
      return true;
    }
    // A frame acknowledged before (the device missed the acknowledge): it is
    // acknowledged again, not handed on, and the device's next reply awaited.
    BeginPacket(device, true, AckFor(expected));
    if (++repeated > kMaxRepeatedFrames) break;
    attempt = -1;
    resend = false;
  }
  // Reached when every attempt of a round failed or repeats ran out; the link is then downgraded
  // one stage.
  LinkFailed(*bus);
  return false;
}

bool TComKavor::Send(ICommDevice* device) {
  ISerialBusDevice* bus = BusDevice(device);
  if (!bus) return false;
  bool first = true;
  std::optional<std::uint8_t> last_meaning;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Checked on every attempt, because each reply updates the announced capacity. Returning false
    // here keeps the packet queued without touching the link.
    if (!DataFits(*bus)) return false;  // stays queued until the device has room
    // After a not-ready reply a poll runs first. It may deliver a frame and leaves its own command
    // in OutBuffer.
    if (attempt > 0 && last_meaning == kReplyNotReady) Poll(device);
    // The announcing command again (also after a poll, which left its own
    // frame in OutBuffer): a data frame never follows another command.
    if (!first) BeginPacket(device, true, bus->TxToggle());
    first = false;
    const bool written = Write(data_buffer_);
    if (Capturing()) {
      Observe(TCaptureDirection::Out, TSerialFrameType::Data, data_buffer_, TCheck::NotChecked,
              written ? TCaptureFate::Passed : TCaptureFate::SendFailed, true);
    }
    if (!written) continue;
    const std::optional<std::uint8_t> code = ReadReply();
    if (!code) continue;
    bus->SetBusStatus(LowNibble(*code));
    const std::uint8_t meaning = *code & kReplyMeaning;
    last_meaning = meaning;
    // Any reply that is not an acknowledge just costs an attempt.
    if (!IsAck(meaning)) continue;
    const std::uint8_t toggle = bus->TxToggle();
    // Every acknowledge flips the transmit toggle, whichever toggle it carries.
    bus->SetTxToggle(OtherToggle(toggle));
    // Toggle 0 acknowledged as 0 on the first attempt ends here, with the toggle now 1. An
    // acknowledge for 1 instead re-announces with toggle 1 and sends again. From the second
    // attempt on, any acknowledge counts as taken.
    if (attempt > 0 || ToggleOfAck(meaning) == toggle) return true;
    // The device expects the other toggle: the frame goes again with it,
    // announced once.
    if (!BeginPacket(device, true, bus->TxToggle())) return false;
    first = true;
  }
  // On giving up, a confirmed link only loses its confirmation and the packet stays queued
  // (false). An unconfirmed link is unlinked and the packet is dropped (true).
  if (bus->BusLinkConfirmed()) {
    bus->SetBusLinkConfirmed(false);
    return false;
  }
  bus->SetBusLinked(false);
  return true;
}

bool TComKavor::Connect(ICommDevice* device) {
  ISerialBusDevice* bus = BusDevice(device);
  if (!bus) return false;
  DeviceId line_address{};
  {
    std::lock_guard lock(line_address_mutex_);
    line_address = line_address_;
  }
  // The body is the short address followed by the line's ID bytes as set by SetLineAddress.
  Bytes body{bus->BusShortAddr()};
  body.insert(body.end(), line_address.begin(), line_address.end());
  const Bytes plain_frame = BuildLengthFrame(body);
  const Bytes frame = Stuff(plain_frame);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Sent by ID, because the device has no usable short address yet.
    if (!BeginPacket(device, false, kOffsetConnect)) continue;
    const bool written = Write(frame);
    if (Capturing()) {
      // The capture gets the frame before stuffing, so it is observed as plain.
      Observe(TCaptureDirection::Out, TSerialFrameType::Connect, plain_frame, TCheck::NotChecked,
              written ? TCaptureFate::Passed : TCaptureFate::SendFailed, false);
    }
    if (!written) continue;
    // A missing reply clears both link and confirmation before the next attempt.
    if (!ReceiveFrame(kReplySize)) {
      bus->SetBusLinked(false);
      bus->SetBusLinkConfirmed(false);
      continue;
    }
    const ByteView reply = InBuffer().Bytes();
    const bool valid = reply[1] == ReplyCheck(check_register_, reply[0]);
    if (Capturing()) {
      Observe(TCaptureDirection::In, TSerialFrameType::Reply, reply, valid ? TCheck::Ok : TCheck::Failed,
              valid ? TCaptureFate::Passed : TCaptureFate::Malformed, false);
    }
    if (!valid) {
      Purge();
      continue;
    }
    bus->SetBusStatus(LowNibble(reply[0]));
    // A valid reply that is not an acknowledge ends the connect at once, without further attempts.
    // SetBusLinked(true) also confirms the link.
    if (!IsAck(reply[0] & kReplyMeaning)) return false;
    bus->SetBusLinked(true);
    return true;
  }
  return false;
}

void TComKavor::QueryAddress(std::uint8_t short_address, DeviceId& id) {
  // Every early return leaves NoId.
  id = NoId;
  const TCommandFrame frame =
      BuildCommandFrame(ShortAddressPart(short_address), static_cast<std::uint8_t>(kCmdBase + kOffsetQuery));
  check_register_ = frame.Check;
  OutBuffer().Assign(frame.Wire);
  // No device is named in the capture; check_register_ is set here, so ReadReply checks against
  // this query.
  frame_device_ = nullptr;
  const bool written = Write(frame.Wire);
  if (Capturing()) {
    Observe(TCaptureDirection::Out, TSerialFrameType::Command, frame.Wire, TCheck::NotChecked,
            written ? TCaptureFate::Passed : TCaptureFate::SendFailed, true);
  }
  if (!written) return;
  const std::optional<std::uint8_t> code = ReadReply();
  // Only a reply whose meaning is the query reply is followed by the answer frame.
  if (!code || (*code & kReplyMeaning) != kReplyQuery) return;
  if (!ReceiveFrame(kQueryAnswerSize)) return;
  const ByteView answer = InBuffer().Bytes();
  if (Capturing()) {
    Observe(TCaptureDirection::In, TSerialFrameType::QueryAnswer, answer, TCheck::NotChecked, TCaptureFate::Passed,
            false);
  }
  // The ID is copied from its offset within the answer frame, kIdSize bytes.
  std::copy_n(answer.begin() + kQueryAnswerIdOffset, kIdSize, id.begin());
}

void TComKavor::SearchNewDevice(DeviceId& id) {
  id = NoId;
  // Mode 0 means no search is running, so any earlier search state is dropped before the next
  // probe.
  if (SearchMode() == 0) search_.Abort();  // a new search starts
  const int baud = BaudOf(speed_.load());
  // The wait is the larger of 30 ms and round(160000 / baud): 9600 baud gives 17, hence 30 ms;
  // 1200 gives 133 ms; 110 gives 1455 ms. The value stays in force after the search.
  const int search_ms = std::max(static_cast<int>(kReadTimeOut.count()),
                                 static_cast<int>(std::lround(static_cast<double>(kSearchTimeBase) / baud)));
  read_time_out_ms_ = search_ms;

  const std::optional<Bytes> probe = search_.NextProbe();
  // No probe left means the search is over; the mode returns to 0 with NoId.
  if (!probe) {
    SetSearchMode(0);
    return;
  }
  // The two sync bytes go as they are; header and length frame are stuffed.
  Bytes wire{kSync, kSync};
  const std::uint8_t header[] = {kSearchAddress, kSearchCommand, CheckChain(std::array{kSearchAddress, kSearchCommand})};
  AppendStuffed(wire, header);
  AppendStuffed(wire, BuildLengthFrame(*probe));
  // One write: the answer is a single byte that may come at once.
  bool written = false;
  {
    std::lock_guard lock(port_mutex_);
    if (port_) {
      // A direct single write, bypassing Write: no split, and a failure neither purges nor sets
      // LastError.
      const std::optional<std::size_t> n = port_->Write(wire);
      written = n && *n == wire.size();
      if (!n) last_system_error_ = port_->LastSystemError();
    }
  }
  frame_device_ = nullptr;
  if (Capturing()) {
    Observe(TCaptureDirection::Out, TSerialFrameType::Search, wire, TCheck::NotChecked,
            written ? TCaptureFate::Passed : TCaptureFate::SendFailed, true);
  }
  if (!written) {
    search_.Abort();
    SetSearchMode(0);
    return;
  }
  std::array<std::uint8_t, 1> answer{};
  const std::optional<std::size_t> got = ReadPiece(answer);
  if (got && *got > 0 && Capturing()) {
    Observe(TCaptureDirection::In, TSerialFrameType::SearchAnswer, answer, TCheck::NotChecked, TCaptureFate::Passed,
            false);
  }
  // A byte read, or a read failing with ENOMEM, counts as an answer; a timeout does not.
  const bool answered = (got && *got > 0) || (!got && last_system_error_.load() == kOutOfMemory);
  if (answered) Purge();  // the other answers, garbled or not
  // The search decides from this one answer whether to return the settled ID; the mode stays 1
  // while it goes on.
  id = search_.Answer(answered);
  SetSearchMode(search_.Active() ? 1 : 0);
}

}  // namespace kavor2::device
