/*
 * Plays the device end of K2. Receive checks length and CRC, parses the header with the line as
 * sender, and decrypts under the master or receive working key, rebuilding the counter from the
 * key number. It then dispatches service packets, data packets and data receipts. Build is the
 * single way out: it fills the header, picks PNum and key counter, encrypts under the master or
 * transmit working key, and advances the counter it used. A working key assignment sets the
 * transmit key and may ask for the device's own receive key in return; Connected needs both.
 * header_ holds the packet being handled and is read by the handlers and by Build.
 */
#include "k2sim/k2sim_device.h"

#include <array>
#include <utility>

#include "device/byte_writer.h"
#include "device/k2_cipher.h"

namespace kavor2::k2sim {
namespace {

using namespace device;

constexpr TK2PacketFlags kWorkingKeyFlags = pfEncrypted | pfWorkingKey;

// The status bits that echo the service's own profile bits.
struct EchoBit {
  std::uint8_t profile;
  std::uint8_t status;
};
// Each profile bit set in the service's last status word sets the paired bit in the device's
// status word.
constexpr std::array<EchoBit, 4> kEchoBits = {{
    {kProfileBit0, 0x04},
    {kProfileGetEvent, 0x08},
    {kProfileBit4, 0x40},
    {kProfileGetCmd, 0x80},
}};

// xorshift32: deterministic keys for a given seed.
constexpr std::uint32_t kXorShiftA = 13;
constexpr std::uint32_t kXorShiftB = 17;
constexpr std::uint32_t kXorShiftC = 5;
// Used when the configured seed is 0, since xorshift started from zero only ever yields zero.
constexpr std::uint32_t kNonZeroSeed = 0x9E3779B9;

}  // namespace

TSimDevice::TSimDevice(TSimConfig config)
    : config_(config),
      random_state_(config.Seed != 0 ? config.Seed : kNonZeroSeed),
      rx_master_(config.RxMasterCounter),
      tx_master_(config.TxMasterCounter) {}

// A xorshift32 step. A nonzero state stays nonzero, so the sequence for a given seed is fixed and
// never collapses to zero.
std::uint32_t TSimDevice::NextRandom() {
  random_state_ ^= random_state_ << kXorShiftA;
  random_state_ ^= random_state_ >> kXorShiftB;
  random_state_ ^= random_state_ << kXorShiftC;
  return random_state_;
}

// Fills the key four bytes at a time from successive random words, low byte first. For example,
// word 0x04030201 gives key bytes 01 02 03 04.
DeviceKey TSimDevice::NextKey() {
  DeviceKey key{};
  for (std::size_t i = 0; i < key.size(); i += sizeof(std::uint32_t)) {
    const std::uint32_t word = NextRandom();
    for (std::size_t b = 0; b < sizeof word; ++b) key[i + b] = static_cast<std::uint8_t>(word >> (kByteBits * b));
  }
  return key;
}

TK2PacketFlags TSimDevice::AddressFlags() const {
  return config_.AddressesOnWire ? kAddressFlags : TK2PacketFlags{0};
}

TK2PacketFlags TSimDevice::AnswerFlags() const { return have_tx_key_ ? kWorkingKeyFlags : TK2PacketFlags{0}; }

// An explicit PNum wins. Service packets take tx_service_pnum_ and advance it. Data packets take
// tx_data_pnum_ without advancing it, because DataPacket advances it by the frame count. Any other
// type echoes the PNum of the packet being handled.
Bytes TSimDevice::Build(std::uint8_t dtype, TK2PacketFlags flags, ByteView payload, std::optional<std::uint8_t> pnum) {
  // The device sends as itself to the line.
  TK2Header header;
  header.DType = dtype;
  header.Flags = TK2Header::WireFlags(flags | AddressFlags(), config_.AddressesOnWire, config_.AddressesOnWire);
  header.SenderAddress = config_.Id;
  header.ReceiverAddress = config_.LineAddress;
  if (pnum) {
    header.PNum = *pnum;
  } else if (dtype == ServicePackage) {
    header.PNum = tx_service_pnum_++;
  } else if (dtype == DataPackage) {
    header.PNum = tx_data_pnum_;
  } else {
    header.PNum = header_.PNum;
  }
  const bool working = (flags & pfWorkingKey) != 0;
  // A key counter is set only for encrypted packets. Afterwards the counter of the key used moves
  // one past the header's, so the next packet under that key takes a new one.
  if (flags & pfEncrypted) header.KeyCounter = working ? tx_work_ : tx_master_;
  Bytes packet = header.Build();
  if (flags & pfEncrypted) {
    aes_.SetKey(working ? tx_work_key_ : config_.MasterKey);
    AppendEncryptedPayload(aes_, header, payload, packet);
    (working ? tx_work_ : tx_master_) = header.KeyCounter + 1;
  } else {
    AppendBytes(packet, payload);
  }
  TK2Header::FinishPacket(packet);
  return packet;
}

Bytes TSimDevice::StatusWord(std::uint8_t own_bits) {
  std::uint8_t status = own_bits;
  // Until the service sends a status word, the echoed bits come from kInitialProfile.
  const std::uint8_t profile = service_profile_.value_or(kInitialProfile);
  for (const EchoBit& bit : kEchoBits) {
    if (profile & bit.profile) status |= bit.status;
  }
  return Build(ServicePackage, kWorkingKeyFlags | pfSync | pfAckRequest, StatusWordFrame(status));
}

// For example, with tx_data_pnum_ 7 and three frames, the packet has PNum 7, PNum 9 is marked as
// awaiting a receipt, and the next packet starts at 10. The first packet, and any after
// first_data_ is set again, carries both resync and sync.
Bytes TSimDevice::DataPacket(const std::vector<Bytes>& frames) {
  Bytes payload;
  for (const Bytes& frame : frames) AppendBytes(payload, frame);
  TK2PacketFlags flags = kWorkingKeyFlags | pfAckRequest;
  if (first_data_) flags |= pfResync | pfSync;
  first_data_ = false;
  Bytes packet = Build(DataPackage, flags, payload);
  if (!frames.empty()) awaiting_receipt_.set(static_cast<std::uint8_t>(tx_data_pnum_ + frames.size() - 1));
  tx_data_pnum_ = static_cast<std::uint8_t>(tx_data_pnum_ + frames.size());
  return packet;
}

Bytes TSimDevice::ServiceStream(ByteView data) {
  // The frame starts with its own length: the data plus two for the length and type bytes, so five
  // data bytes give 7.
  Bytes payload{static_cast<std::uint8_t>(data.size() + 2), ftServiceStream};
  AppendBytes(payload, data);
  return Build(ServicePackage, kWorkingKeyFlags, payload);
}

Bytes TSimDevice::PositiveReceipt() const {
  return Bytes{kReceiptPositive, kReceiptTagFramesPerPacket, config_.FramesPerPacket};
}

Bytes TSimDevice::Receipt(std::uint8_t type, std::uint8_t pnum, const Bytes& payload) {
  return Build(type, AnswerFlags() | pfSync, payload, pnum);
}

std::vector<Bytes> TSimDevice::Receive(ByteView raw) {
  std::vector<Bytes> out;
  // A packet failing length or CRC counts as refused and gets no answer.
  if (!TK2Header::CheckLength(raw) || !TK2Header::CheckCrc(raw)) {
    ++refused_;
    return out;
  }
  // What the line sends the device: absent addresses are the line's and the
  // device's own.
  const TK2ParsedHeader parsed = ParseK2Header(raw, config_.LineAddress, config_.Id);
  if (parsed.Result != TK2HeaderResult::Ok) {
    ++refused_;
    return out;
  }
  header_ = parsed.Header;
  const auto start = raw.begin() + static_cast<std::ptrdiff_t>(parsed.PayloadOffset);
  Bytes payload(start, start + static_cast<std::ptrdiff_t>(parsed.PayloadSize));
  const bool encrypted = (header_.Flags & pfEncrypted) != 0;
  if (encrypted) {
    const bool working = (header_.Flags & pfWorkingKey) != 0;
    // Working-key packets that arrive before the device has made its own receive key cannot be
    // decrypted.
    if (working && !have_rx_key_) {
      ++auth_failures_;
      return out;
    }
    const std::uint32_t counter = ReconstructCounter(working ? rx_work_ : rx_master_, header_.KeyNumber);
    aes_.SetKey(working ? rx_work_key_ : config_.MasterKey);
    // The counter moves past the one used only after decryption succeeds, so a packet that fails
    // leaves it unchanged.
    if (!DecryptPayload(aes_, header_, counter, payload)) {
      ++auth_failures_;
      return out;
    }
    (working ? rx_work_ : rx_master_) = counter + 1;
  }

  switch (header_.DType) {
    case ServicePackage:
      ReceiveService(payload, encrypted, out);
      break;
    case DataPackage:
      ReceiveData(payload, out);
      break;
    case DataReceipt: {
      // A positive receipt for the last PNum of a packet in flight clears that mark. One naming
      // any other PNum means the service lost a packet; with ResyncAfterLoss, the next data packet
      // then carries the resync mark.
      const std::optional<TK2Receipt> receipt = ParseReceipt(payload);
      if (!receipt || receipt->Code != kReceiptPositive) break;
      data_acks_.push_back(header_.PNum);
      if (awaiting_receipt_.test(header_.PNum)) {
        awaiting_receipt_.reset(header_.PNum);
      } else if (config_.ResyncAfterLoss) {
        first_data_ = true;
      }
      break;
    }
    default:
      break;  // service receipts change nothing here
  }
  return out;
}

// Non-command frames are stored and receipted if asked. The key-counter and key-assignment
// commands return without a receipt even when one was requested. Status words and profile requests
// fall through to the receipt at the end.
void TSimDevice::ReceiveService(const Bytes& payload, bool encrypted, std::vector<Bytes>& out) {
  const std::uint8_t pnum = header_.PNum;
  const bool ack_requested = (header_.Flags & pfAckRequest) != 0;
  const TK2ServiceFrame frame = ReadServiceFrame(payload);
  if (frame.FType != ftCommand) {
    service_payloads_.push_back(payload);
    if (ack_requested) out.push_back(Receipt(ServiceReceipt, pnum, PositiveReceipt()));
    return;
  }
  switch (frame.Command) {
    case cmdMasterKeyCounterRequest:
      // Answers with the master counter it expects, in a packet sent unencrypted.
      out.push_back(Build(ServicePackage, pfSync, MasterKeyCounterFrame(rx_master_)));
      return;
    case cmdMasterKeyCounter:
      if (const auto counter = ParseMasterKeyCounter(payload)) tx_master_ = *counter;
      return;
    case cmdWorkingKeyAssignment: {
      const std::optional<TK2WorkingKeyAssignment> assignment = ParseWorkingKeyAssignment(payload);
      // An assignment only counts if it arrived encrypted.
      if (!encrypted || !assignment) return;
      tx_master_ = assignment->MasterCounter;
      tx_work_key_ = assignment->Key;
      tx_work_ = assignment->WorkCounter;
      have_tx_key_ = true;
      ++key_assignments_;
      if (config_.ResyncAfterLoss) {
        // A new session: the service numbers from whatever comes next.
        first_data_ = true;
        awaiting_receipt_.reset();
      }
      if (assignment->AnswerRequested) {
        // The device's own receive key comes fresh from the seeded generator, starts at counter 0,
        // and goes back encrypted under the master key, since pfWorkingKey is not set.
        rx_work_key_ = NextKey();
        rx_work_ = 0;
        have_rx_key_ = true;
        TK2WorkingKeyAssignment own;
        own.MasterCounter = rx_master_;
        own.Random = NextRandom();
        own.WorkCounter = rx_work_;
        own.Key = rx_work_key_;
        out.push_back(Build(ServicePackage, pfEncrypted | pfSync, WorkingKeyAssignmentFrame(own)));
      }
      return;
    }
    case cmdLogicalDisconnect:
      disconnect_received_ = true;
      return;
    case cmdStatusWord:
      if (const auto status = ParseStatusWord(payload)) service_profile_ = *status;
      break;
    case cmdProfileRequest:
      out.push_back(Build(ServicePackage, AnswerFlags() | pfSync, ProfileFrame()));
      break;
    default:
      break;
  }
  if (ack_requested) out.push_back(Receipt(ServiceReceipt, pnum, PositiveReceipt()));
}

// Every intact data packet is logged in data_pnums_. It is accepted if it carries sync with
// resync, or sync while a sync is awaited, or if no sync is awaited and its PNum is the expected
// one. For example, accepting PNum 4 with three frames sets last_accepted_pnum_ to 6 and expects 7
// next. A rejected packet still gets a receipt naming the last accepted PNum.
void TSimDevice::ReceiveData(const Bytes& payload, std::vector<Bytes>& out) {
  const std::uint8_t pnum = header_.PNum;
  const TK2PacketFlags flags = header_.Flags;
  data_pnums_.push_back(pnum);
  const bool sync = (flags & pfSync) != 0;
  const bool accept = (sync && ((flags & pfResync) || await_sync_)) || (!await_sync_ && pnum == expected_data_pnum_);
  if (accept) {
    const std::vector<ByteView> frames = SplitFrames(payload);
    for (const ByteView frame : frames) data_frames_.emplace_back(frame.begin(), frame.end());
    last_accepted_pnum_ = static_cast<std::uint8_t>(pnum + (frames.empty() ? 0 : frames.size() - 1));
    expected_data_pnum_ = static_cast<std::uint8_t>(last_accepted_pnum_ + 1);
    await_sync_ = false;
  }
  if (!AcknowledgeData || (flags & pfAckRequest) == 0) return;
  out.push_back(Receipt(DataReceipt, last_accepted_pnum_, PositiveReceipt()));
}

}  // namespace kavor2::k2sim
