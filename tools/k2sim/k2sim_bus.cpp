/*
 * Simulates devices on a serial bus. TSimBus::Feed finds sync pairs in the raw line bytes,
 * unstuffs what follows and passes each byte to Take, which builds a command frame, or the length
 * frame after one, and checks it. HandleCommand finds the addressed TSimBusDevice and either
 * replies at once or sets follow_ and target_ for the length frame that comes next.
 * HandleLengthFrame then answers search probes, connects or data. Each TSimBusDevice queues K2
 * packets in outbox_ and sends one at a time as pending_ under a toggle when polled. It drops that
 * packet on the acknowledge, and replies come back stuffed in the order they are made.
 */
#include "k2sim/k2sim_bus.h"

#include <algorithm>

namespace kavor2::k2sim {

using namespace device::serial;
using device::Bytes;
using device::ByteView;

namespace {

constexpr std::uint8_t kSearchAnswer = 0x5A;  // any byte counts as an answer
constexpr std::size_t kShortCommandSize = 3;  // address, command, check
// An ID-addressed command: the address mark, the ID, then the command and check bytes.
constexpr std::size_t kIdCommandSize = 1 + device::kIdSize + 2;
// A connect body: one short address byte followed by the line's ID, as HandleLengthFrame reads it.
constexpr std::size_t kConnectBodySize = 1 + device::kIdSize;

}  // namespace

// ---- TSimBusDevice ------------------------------------------------------------------

TSimBusDevice::TSimBusDevice(TBusSimConfig config)
    : config_(std::move(config)), repeat_pending_(config_.RepeatFirstFrame) {}

void TSimBusDevice::Queue(Bytes packet) { outbox_.push_back(std::move(packet)); }

// Numbered devices pass the content through numbering_, which also builds the packet; others frame
// it as a one-frame data packet. Either way sim_ is dereferenced unchecked, so this needs a prior
// connect.
Bytes TSimBusDevice::QueueData(const Bytes& content) {
  Bytes frame = config_.Numbered ? numbering_.Next(content) : FrameOf(content);
  Queue(config_.Numbered ? numbering_.Packet(*sim_, frame) : sim_->DataPacket({frame}));
  return frame;
}

// Returns nothing for unnumbered devices or before the first connect, when there is no sim_ to
// ask.
std::vector<Bytes> TSimBusDevice::TakeAcknowledged() {
  if (!config_.Numbered || !sim_) return {};
  return numbering_.Acknowledged(*sim_);
}

// The code combines the meaning bits with the configured capacity masked by kUnknownCapacity. It
// is paired with a check byte derived from the command's check byte, and both are returned
// stuffed.
Bytes TSimBusDevice::Reply(std::uint8_t command_check, std::uint8_t meaning) const {
  const auto code = static_cast<std::uint8_t>(meaning | (config_.Capacity & kUnknownCapacity));
  const std::uint8_t reply[] = {code, ReplyCheck(command_check, code)};
  return Stuff(reply);
}

// A new outbox packet moves into pending_ only while nothing is pending, so an unacknowledged
// packet goes out again on every poll under the same tx_toggle_. With nothing to send, the reply
// is just the not-ready code.
Bytes TSimBusDevice::PollReply(std::uint8_t command_check) {
  if (!pending_ && !outbox_.empty()) {
    pending_ = std::move(outbox_.front());
    outbox_.pop_front();
  }
  if (!pending_) return Reply(command_check, kReplyNotReady);
  Bytes out = Reply(command_check, tx_toggle_);
  AppendStuffed(out, *pending_);
  return out;
}

// announced_ is cleared whenever the device is not connected, so each new connection queues its
// status word exactly once.
void TSimBusDevice::Tick() {
  if (!Connected()) {
    announced_ = false;
    return;
  }
  if (announced_) return;
  announced_ = true;
  Queue(sim_->StatusWord(kStatusDataAllowed));
}

// ---- TSimBus ------------------------------------------------------------------------

void TSimBus::Tick() {
  for (auto& d : devices_) d->Tick();
}

void TSimBus::Add(TBusSimConfig config) { devices_.push_back(std::make_unique<TSimBusDevice>(std::move(config))); }

// Bytes after a lone sync byte are skipped until the next pair. Only Command and LengthFrame bytes
// go through the unstuffer, and each unstuffed byte reaches Take, which may append replies to out.
Bytes TSimBus::Feed(ByteView raw) {
  Bytes out;
  for (std::uint8_t byte : raw) {
    if (byte == kSync) {
      // Every frame of the line starts with two sync bytes; one breaks off
      // whatever was being read.
      if (state_ == TState::Command || state_ == TState::LengthFrame) ++rejected_;
      // A sync byte right after a sync byte starts a command; any other sync byte waits for its
      // partner. frame_ and the unstuffer start afresh either way.
      state_ = state_ == TState::Sync ? TState::Command : TState::Sync;
      frame_.clear();
      unstuffer_.Reset();
      continue;
    }
    if (state_ == TState::Sync) state_ = TState::Idle;  // a lone sync byte
    if (state_ == TState::Idle) continue;
    Bytes unstuffed;
    unstuffer_.Feed(ByteView(&byte, 1), unstuffed);
    for (std::uint8_t b : unstuffed) Take(b, out);
  }
  return out;
}

// A command's size comes from its first byte: 1 + kIdSize + 2 with the ID mark, otherwise three. A
// length frame's first byte is its total length, so reading stops once frame_ holds that many
// bytes. A first byte below kLengthFrameOverhead is rejected at once, since it cannot even cover
// the overhead.
void TSimBus::Take(std::uint8_t byte, Bytes& out) {
  frame_.push_back(byte);
  if (state_ == TState::Command) {
    const std::size_t size = frame_[0] == kIdAddressMark ? kIdCommandSize : kShortCommandSize;
    if (frame_.size() < size) return;
    const ByteView body(frame_.data(), size - 1);
    if (CheckChain(body) != frame_.back()) {
      ++rejected_;
      state_ = TState::Idle;
      return;
    }
    // Kept for the replies to this command and to the length frame after it; each reply derives
    // its check byte from this one.
    command_check_ = frame_.back();
    // Set before handling because HandleCommand may switch to LengthFrame when a length frame is
    // due.
    state_ = TState::Idle;
    HandleCommand(out);
    return;
  }
  // A length frame.
  if (frame_[0] < kLengthFrameOverhead) {
    ++rejected_;
    state_ = TState::Idle;
    return;
  }
  if (frame_.size() < frame_[0]) return;
  state_ = TState::Idle;
  if (!LengthFrameValid(frame_)) {
    ++rejected_;
    return;
  }
  HandleLengthFrame(out);
}

// A device without a short address never matches, since an empty optional compares unequal to any
// byte.
TSimBusDevice* TSimBus::ByShortAddr(std::uint8_t address) {
  for (auto& d : devices_) {
    if (d->short_addr_ == address) return d.get();
  }
  return nullptr;
}

// address_part is either one short-address byte, or the mark followed by kIdSize ID bytes that are
// compared with each device's stored ID.
TSimBusDevice* TSimBus::Addressed(ByteView address_part) {
  if (address_part[0] != kIdAddressMark) return ByShortAddr(address_part[0]);
  device::DeviceId id{};
  std::copy_n(address_part.begin() + 1, device::kIdSize, id.begin());
  for (auto& d : devices_) {
    if (d->Id() == id) return d.get();
  }
  return nullptr;
}

// The search command to the search address arms a length frame without looking for any device.
// Other commands go to the addressed device, and none found means no reply. The offset from
// kCmdBase selects the action, and the toggle offsets also serve as the data toggle.
void TSimBus::HandleCommand(Bytes& out) {
  const std::size_t address_size = frame_[0] == kIdAddressMark ? 1 + device::kIdSize : 1;
  const std::uint8_t command = frame_[address_size];
  if (frame_[0] == kSearchAddress && command == kSearchCommand) {
    follow_ = TFollow::Search;
    state_ = TState::LengthFrame;
    frame_.clear();
    return;
  }
  TSimBusDevice* device = Addressed(ByteView(frame_.data(), address_size));
  frame_.clear();
  if (!device) return;  // nobody with that address: silence
  const auto offset = static_cast<std::uint8_t>(command - kCmdBase);
  switch (offset) {
    case kOffsetPoll: {
      const Bytes reply = device->PollReply(command_check_);
      out.insert(out.end(), reply.begin(), reply.end());
      return;
    }
    case kToggleA:
    case kToggleB:
      follow_ = TFollow::Data;
      target_ = device;
      // The toggle of the coming data frame, compared with the device's rx_expected_ once that
      // frame arrives.
      toggle_ = offset;
      state_ = TState::LengthFrame;
      return;
    case kOffsetAckA:
    case kOffsetAckB: {
      // An acknowledge with nothing pending changes nothing and gets no reply.
      if (!device->pending_) return;
      if (device->repeat_pending_) {
        // Missed: the same frame comes again at the next poll.
        device->repeat_pending_ = false;
        ++device->repeats_;
        return;
      }
      // same tells whether the acknowledge names the toggle the pending frame was sent with.
      // Either way the frame is dropped and tx_toggle_ flips.
      const bool same = ToggleOfAck(offset) == device->tx_toggle_;
      device->pending_.reset();
      device->tx_toggle_ = OtherToggle(device->tx_toggle_);
      // The acknowledge of the other toggle: the line had the frame already
      // and waits for what comes next, as after a poll.
      if (!same) {
        const Bytes reply = device->PollReply(command_check_);
        out.insert(out.end(), reply.begin(), reply.end());
      }
      return;
    }
    case kOffsetConnect:
      follow_ = TFollow::Connect;
      target_ = device;
      state_ = TState::LengthFrame;
      return;
    // The ID goes back as a length frame after the query code, stuffed.
    case kOffsetQuery: {
      Bytes reply = device->Reply(command_check_, kReplyQuery);
      AppendStuffed(reply, BuildLengthFrame(device->Id()));
      out.insert(out.end(), reply.begin(), reply.end());
      return;
    }
    default:
      return;
  }
}

// The body starts after the length byte and leaves out kLengthFrameOverhead bytes in all. follow_,
// target_ and frame_ are cleared at the end in every case, so a length frame is only read for the
// command right before it.
void TSimBus::HandleLengthFrame(Bytes& out) {
  const ByteView body(frame_.data() + 1, frame_.size() - kLengthFrameOverhead);
  switch (follow_) {
    case TFollow::Search:
      ++probes_;
      for (auto& d : devices_) {
        // Only devices still without a short address take part. Each match writes one answer byte,
        // so several devices can answer the same probe.
        if (!d->short_addr_ && TBusSearch::Matches(body, d->Id())) out.push_back(kSearchAnswer);
      }
      break;
    case TFollow::Connect: {
      if (body.size() != kConnectBodySize || !target_) break;
      device::DeviceId line{};
      std::copy_n(body.begin() + 1, device::kIdSize, line.begin());
      target_->short_addr_ = body[0];
      ++target_->connects_;
      // A new TSimDevice, with fresh keys, counters and numbering, is made only on the first
      // connect or when the line's ID changes. A repeated connect from the same line keeps the
      // session and just updates the short address.
      if (!target_->sim_ || target_->line_address_ != line) {
        TSimConfig config;
        config.Id = target_->Id();
        config.LineAddress = line;
        config.MasterKey = target_->config_.MasterKey;
        config.AddressesOnWire = false;
        config.TxMasterCounter = target_->config_.TxMasterCounter;
        config.Seed = target_->config_.Seed;
        config.ResyncAfterLoss = true;
        target_->sim_ = std::make_unique<TSimDevice>(config);
        target_->numbering_.NewDevice();
        target_->line_address_ = line;
      }
      const Bytes reply = target_->Reply(command_check_, kReplyAckA);
      out.insert(out.end(), reply.begin(), reply.end());
      break;
    }
    case TFollow::Data: {
      if (!target_) break;
      // A new frame flips rx_expected_ and passes the whole length frame, length byte included, to
      // TSimDevice::Receive. Its answers are queued for later polls and its toggle is
      // acknowledged. A repeated frame is not passed on again.
      if (toggle_ == target_->rx_expected_) {
        target_->rx_expected_ = OtherToggle(toggle_);
        if (target_->sim_) {
          for (Bytes& answer : target_->sim_->Receive(frame_)) target_->Queue(std::move(answer));
        }
        const Bytes reply = target_->Reply(command_check_, AckFor(toggle_));
        out.insert(out.end(), reply.begin(), reply.end());
      } else {
        // Had it already: the acknowledge says which toggle comes next.
        const Bytes reply = target_->Reply(command_check_, AckFor(target_->rx_expected_));
        out.insert(out.end(), reply.begin(), reply.end());
      }
      break;
    }
    case TFollow::None:
      break;
  }
  follow_ = TFollow::None;
  target_ = nullptr;
  frame_.clear();
}

}  // namespace kavor2::k2sim
