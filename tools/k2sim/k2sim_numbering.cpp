/*
 * Builds numbered data frames and maps the service's data receipts back to them. Next appends the
 * running counter to the content and frames it. Packet wraps a frame in the device's data packet
 * and keeps it in the slot of that packet's PNum, tagged with the device's current key-assignment
 * count. Acknowledged reads only the receipts it has not yet seen and hands back the frames they
 * name. NewDevice clears every slot but keeps the counter.
 */
#include "k2sim/k2sim_numbering.h"

namespace kavor2::k2sim {

namespace {
constexpr std::size_t kLengthByte = 1;
constexpr unsigned kByteBits = 8;
}  // namespace

Bytes FrameOf(const Bytes& content) {
  // The length byte counts itself, so content 01 gives the frame 02 01.
  Bytes frame{static_cast<std::uint8_t>(kLengthByte + content.size())};
  frame.insert(frame.end(), content.begin(), content.end());
  return frame;
}

Bytes TFrameNumbering::Next(const Bytes& content) {
  Bytes numbered = content;
  const std::uint32_t number = next_++;
  // i runs 3, 2, 1, 0, so number 258 appends 00 00 01 02.
  for (std::size_t i = kSequenceSize; i-- > 0;) numbered.push_back(static_cast<std::uint8_t>(number >> (kByteBits * i)));
  return FrameOf(numbered);
}

Bytes TFrameNumbering::Packet(TSimDevice& sim, const Bytes& frame) {
  const std::uint8_t pnum = sim.NextDataPNum();
  Bytes packet = sim.DataPacket({frame});
  waiting_[pnum] = TWaiting{frame, sim.KeyAssignments()};
  return packet;
}

std::vector<Bytes> TFrameNumbering::Acknowledged(const TSimDevice& sim) {
  std::vector<Bytes> acknowledged;
  const std::vector<std::uint8_t>& receipts = sim.DataAcks();
  // seen_receipts_ indexes the device's growing receipt list, so each receipt is looked at once.
  for (; seen_receipts_ < receipts.size(); ++seen_receipts_) {
    std::optional<TWaiting>& waiting = waiting_[receipts[seen_receipts_]];
    if (!waiting) continue;
    // A frame from an earlier key exchange still frees its slot but is not reported.
    if (waiting->Session == sim.KeyAssignments()) acknowledged.push_back(std::move(waiting->Frame));
    waiting.reset();
  }
  return acknowledged;
}

void TFrameNumbering::NewDevice() {
  for (auto& waiting : waiting_) waiting.reset();
  seen_receipts_ = 0;
}

}  // namespace kavor2::k2sim
