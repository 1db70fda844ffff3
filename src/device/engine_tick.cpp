// The engine's entry points, its time checks and the tick: one run of all
// protocol work of a device, and the periodic status word.
#include <algorithm>
#include <utility>

#include "device/k2_engine.h"

namespace kavor2::device {
namespace {

constexpr std::int64_t kMillisecondsPerSecond = 1000;

// More than `limit` units of 1/`per_second` s have passed in `elapsed`
// ticks. Since elapsed is whole, elapsed * per_second > limit * frequency
// holds exactly when elapsed exceeds the floor of their quotient, which
// keeps the product of a large counter value out of the computation.
bool MoreThan(std::int64_t elapsed, std::int64_t limit, std::int64_t per_second, std::int64_t frequency) {
  return elapsed > limit * frequency / per_second;
}

}  // namespace

TK2Engine::TK2Engine(TSendQueues& send_queues, TDoubleEndedQueue& data_queue, TEngineEnvironment environment,
                     std::int64_t now)
    : send_queues_(send_queues), data_queue_(data_queue), env_(std::move(environment)) {
  s_.RxWorkKey = env_.NewKey();
  s_.KeyRequestTime = now;
}

bool TK2Engine::MoreThanSeconds(std::int64_t since, std::int64_t seconds) const {
  return MoreThan(Now() - since, seconds, 1, env_.Frequency);
}

bool TK2Engine::MoreThanMilliseconds(std::int64_t since, std::int64_t milliseconds) const {
  return MoreThan(Now() - since, milliseconds, kMillisecondsPerSecond, env_.Frequency);
}

std::int64_t TK2Engine::DueAfter(std::int64_t since, std::int64_t limit, std::int64_t per_second) const {
  return since + limit * env_.Frequency / per_second + 1;
}

// ---- Entry points ------------------------------------------------------------------

TEngineOutput TK2Engine::Tick(std::int64_t now, const TEngineSettings& settings, bool wire_free,
                              TK2MessagePtr received) {
  TCall call{now, settings, {}};
  {
    TCallScope scope(*this, call);
    if (!settings.Enabled) {
      if (received) RejectPacket(std::move(received));
      if (wire_free) ScheduleNext();
    } else {
      CheckKeyTimers();
      StepKeyExchange();
      // At most one built packet of a device waits for the line.
      if (wire_free) ScheduleNext();
      if (received) ReceivePacket(std::move(received));
      if (s_.Connected) {
        if (settings.IsLiveMessage) DecideStatusWord();
        if (!s_.ProfileRequested) {
          QueueProfileRequest();
          s_.ProfileRequested = true;
        }
        MoveClientData();
      }
    }
  }
  // A packet built in this call occupies the line; one handed over before
  // and still waiting does so too (wire_free false).
  call.Out.NextDue = NextDue(now, settings, wire_free && !call.Out.Wire, false);
  return std::move(call.Out);
}

TEngineOutput TK2Engine::Receive(std::int64_t now, const TEngineSettings& settings, TK2MessagePtr message) {
  TCall call{now, settings, {}};
  {
    TCallScope scope(*this, call);
    ReceivePacket(std::move(message));
  }
  return std::move(call.Out);
}

TEngineOutput TK2Engine::Reject(std::int64_t now, const TEngineSettings& settings, TK2MessagePtr message) {
  TCall call{now, settings, {}};
  {
    TCallScope scope(*this, call);
    RejectPacket(std::move(message));
  }
  return std::move(call.Out);
}

TEngineOutput TK2Engine::Reset(const TEngineSettings& settings, bool keep_client_data) {
  TCall call{0, settings, {}};
  {
    TCallScope scope(*this, call);
    ResetConnection(keep_client_data);
  }
  return std::move(call.Out);
}

// ---- The next deadline -------------------------------------------------------------

std::int64_t TK2Engine::NextDue(std::int64_t now, const TEngineSettings& settings, bool wire_free,
                                bool received_waiting) const {
  if (received_waiting) return now;
  std::int64_t due = kNeverDue;
  const auto earliest = [&due](std::int64_t at) { due = std::min(due, at); };
  const bool data_allowed = (s_.Profile & kProfileDataAllowed) != 0;

  if (wire_free) {
    // The packet handed over last has left: its stamp and trace are due.
    if (last_sent_copy_ || s_.LastSentQueue != kNoSendQueue) return now;
    std::size_t index = 0;
    while (index < kSendQueueCount && send_queues_[index].IsEmpty()) ++index;
    if (index == sqProfile || index == sqStatusWord) {
      if (s_.Connected) return now;  // otherwise they wait for the connection
    } else if (index == sqData) {
      if (s_.Connected && data_allowed) {
        if (s_.DataSentTime == 0 || s_.ResendNow || s_.SendResync) return now;
        earliest(DueAfter(s_.DataSentTime, settings.CommandTimeOut, kMillisecondsPerSecond));
      }
    } else if (index == sqDataReceipt && DataReceiptHeld()) {
      // The hold's release wakes the device.
    } else if (index < kSendQueueCount) {
      return now;
    }
  }
  if (!settings.Enabled) return due;

  switch (s_.KeyExchange) {
    case TKeyExchangeState::Idle:
      if (!s_.Connected) return now;
      break;
    case TKeyExchangeState::AwaitMasterCounter:
      if (s_.MasterCounterKnown) return now;
      break;
    case TKeyExchangeState::AwaitWorkingKey:
      break;
    case TKeyExchangeState::Start:
    case TKeyExchangeState::Assign:
      return now;
  }
  if (s_.KeyRequestTime != 0) earliest(DueAfter(s_.KeyRequestTime, settings.KeyExchangeTimeOut, 1));
  if (!s_.Connected) return due;

  earliest(DueAfter(s_.LastRxTime, settings.ConnectTimeOut, 1));
  if (!s_.ProfileRequested) return now;
  const TDoubleEndedQueue& frames = send_queues_[sqData];
  if (!data_queue_.IsEmpty() && data_allowed && frames.Count() < frames.Capacity()) return now;
  if (settings.IsLiveMessage) {
    if (s_.ProfileChanged || s_.LiveState == 0) return now;
    if ((s_.LiveState & (lvSent | lvQueued)) == (lvSent | lvQueued)) {
      earliest(DueAfter(s_.LastLiveTime, settings.LiveMessageTimeOut, 1));
      if (s_.AckedServicePNum != s_.StatusPNum) {
        earliest(DueAfter(s_.LastLiveTime, settings.CommandTimeOut, kMillisecondsPerSecond));
      }
    }
  }
  return due;
}

// ---- Tick steps -----------------------------------------------------------------------

void TK2Engine::DecideStatusWord() {
  const bool due = s_.ProfileChanged || s_.LiveState == 0;
  if (!due) {
    // A status word still waiting in its queue is not repeated.
    if ((s_.LiveState & (lvSent | lvQueued)) != (lvSent | lvQueued)) return;
    if (!MoreThanSeconds(s_.LastLiveTime, Settings().LiveMessageTimeOut)) {
      if (s_.AckedServicePNum == s_.StatusPNum) return;
      if (!MoreThanMilliseconds(s_.LastLiveTime, Settings().CommandTimeOut)) return;
    }
  }
  s_.LiveState = lvQueued;
  // Unacknowledged: the same status word goes again under its old PNum.
  if (s_.AckedServicePNum != s_.StatusPNum && !s_.ProfileChanged) s_.LiveState |= lvRepeat;
  s_.ProfileChanged = false;
  QueueStatusWord();
}

void TK2Engine::MoveClientData() {
  if ((s_.Profile & kProfileDataAllowed) == 0) return;
  // A full data send queue keeps the data where the client left it.
  const TDoubleEndedQueue& frames = send_queues_[sqData];
  if (frames.Count() >= frames.Capacity()) return;
  if (TK2MessagePtr message = data_queue_.TryPopFront()) Enqueue(std::move(message), sqData);
}

// ---- Reset and profile -------------------------------------------------------------

void TK2Engine::ClearSendQueues() {
  for (auto& queue : send_queues_) queue.Clear();
}

void TK2Engine::ResetConnection(bool keep_client_data) {
  if (s_.Connected) {
    ++Out().Traffic.Disconnects;
    PostState(kStateDisconnected);
  }

  for (std::size_t index = 0; index < kSendQueueCount; ++index) {
    if (index != sqData || !keep_client_data) send_queues_[index].Clear();
  }
  s_.AwaitSync = true;
  s_.Connected = false;
  s_.AckedServicePNum = 0;
  s_.ProfileRequested = false;
  s_.PeerParameter = kDefaultPeerParameter;
  s_.PeerParameterInForce = kDefaultPeerParameter;
  s_.PeerFramesPerPacket = kDefaultFramesPerPacket;
  s_.FramesPerPacket = kDefaultFramesPerPacket;
  s_.MasterCounterKnown = false;
  s_.LastRxTime = 0;

  s_.RxWorkKey = DefaultKey;
  s_.LastSentQueue = kNoSendQueue;
  s_.LiveState = 0;
  // Kept frames that were in flight stay at the front of send queue 14 and
  // go again as a fresh packet. The first data packet after a reset
  // resynchronises the device's numbering, which starts over with the new
  // connection.
  in_flight_frames_.clear();
  s_.DataSentTime = 0;
  s_.SendResync = true;
  if (!keep_client_data) data_queue_.Clear();

  s_.ResendNow = false;
  s_.KeyExchange = TKeyExchangeState::Idle;
  // A packet built earlier in this call never reaches the line: the device
  // empties its hand-over queues.
  Out().Wire = nullptr;
  TEngineRecord reset;
  reset.What = TEngineRecord::Type::ConnectionReset;
  Out().Records.push_back(std::move(reset));
}

void TK2Engine::SetProfile(std::uint8_t profile) {
  if (s_.Profile == profile) return;
  s_.Profile = profile;
  if (s_.Connected) s_.ProfileChanged = true;
}

void TK2Engine::ApplyStatusWord(std::uint8_t status) {
  const bool stale_copy = MergeStatusWord(s_.Profile, status);
  if (s_.AckedServicePNum == s_.StatusPNum && stale_copy) s_.ProfileChanged = true;
}

}  // namespace kavor2::device
