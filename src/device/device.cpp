/*
 * Holds one device's state around its K2 engine. Every engine run (Tick, Receive, RejectDisabled,
 * Reset) happens under mutex_, with the settings SettingsLocked gathers. ApplyLocked turns the
 * engine's output into posted data, state records, routes, queue clears, traffic counts and a wire
 * packet. WakeLine marks a wake and wakes the line's threads after a change that gives the tick
 * work, and is called outside mutex_ except from ApplyLocked. The ID is packed into atomics so it
 * can be read without the lock. Enabling and disabling are serialised by enable_mutex_, and
 * disabling a connected device waits, outside mutex_, for its logical disconnect to leave.
 */
#include "device/device.h"

#include <algorithm>
#include <utility>

#include "platform/guid.h"

namespace kavor2::device {

namespace {

// Counter and frequency are replaced together from the system clock, so a supplied counter never
// runs with the system's frequency. The wall clock is filled in on its own.
TDeviceClock CompleteClock(TDeviceClock clock) {
  const TDeviceClock system = SystemDeviceClock();
  if (!clock.Counter || clock.Frequency <= 0) {
    clock.Counter = system.Counter;
    clock.Frequency = system.Frequency;
  }
  if (!clock.Wall) clock.Wall = system.Wall;
  return clock;
}

// Lets go of a data packet's frames: the device's receipt may go.
class TCommitHold {
 public:
  explicit TCommitHold(std::function<void()> wake) : wake_(std::move(wake)) {}
  ~TCommitHold() { wake_(); }
  TCommitHold(const TCommitHold&) = delete;
  TCommitHold& operator=(const TCommitHold&) = delete;

 private:
  std::function<void()> wake_;
};

}  // namespace

TDevice::TDevice(IDeviceEvents* events, TDeviceClock clock)
    : Frequency(CompleteClock(clock).Frequency),
      events_(events),
      clock_(CompleteClock(std::move(clock))),
      engine_(SendQueues, DataQueue,
              TEngineEnvironment{Frequency, &TDevice::RandomValue, &TDevice::NewGuid, [this] { return NewCommitHold(); }},
              clock_.Counter()) {}

std::shared_ptr<void> TDevice::NewCommitHold() {
  // The hold keeps only a weak reference: it does not keep the device alive, and dropping it after
  // the device is gone wakes nothing.
  return std::make_shared<TCommitHold>([device = weak_from_this()] {
    if (std::shared_ptr<TDevice> held = device.lock()) held->WakeLine();
  });
}

TDevice::~TDevice() = default;

void TDevice::SetLine(const std::shared_ptr<IDeviceLine>& line) {
  line_ = line;
  // The line's counters are cached here; clearing the line clears them, so CountTraffic and
  // ApplyLocked then count for the device alone.
  line_counters_ = line ? line->TrafficCounters() : nullptr;
}

void TDevice::WakeLine() {
  wake_pending_.store(true);
  if (std::shared_ptr<IDeviceLine> line = line_.lock()) line->WakeThreads();
}

void TDevice::CountTraffic(TTrafficCounters::Counter TTrafficCounters::*counter) {
  TTrafficCounters::Bump(Counters.*counter);
  // Each event is counted twice: for the device and, when attached, for its line.
  if (line_counters_) TTrafficCounters::Bump((*line_counters_).*counter);
}

// ---- Identity ---------------------------------------------------------------

std::uint64_t TDevice::PackId(const DeviceId& id) {
  std::uint64_t packed = 0;
  // Byte i goes to bits 8i to 8i+7, so id[0] is the lowest byte: {1, 2} packs to 0x0201.
  for (std::size_t i = 0; i < id.size(); ++i) packed |= static_cast<std::uint64_t>(id[i]) << (8 * i);
  return packed;
}

DeviceId TDevice::UnpackId(std::uint64_t packed) {
  DeviceId id{};
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(packed >> (8 * i));
  return id;
}

DeviceId TDevice::Id() const { return UnpackId(id_.load(std::memory_order_acquire)); }

DeviceId TDevice::PrevId() const { return UnpackId(prev_id_.load(std::memory_order_acquire)); }

bool TDevice::SetId(const DeviceId& id) {
  std::lock_guard lock(mutex_);
  const std::uint64_t packed = PackId(id);
  const std::uint64_t current = id_.load(std::memory_order_relaxed);
  // An unchanged ID returns false and leaves PrevId as it was.
  if (packed == current) return false;
  prev_id_.store(current, std::memory_order_release);
  id_.store(packed, std::memory_order_release);
  return true;
}

std::string TDevice::IdText() const { return IdToText(Id()); }

std::string TDevice::Host() const {
  std::lock_guard lock(mutex_);
  return host_;
}

void TDevice::SetHost(std::string host) {
  std::lock_guard lock(mutex_);
  host_ = std::move(host);
}

std::string TDevice::LocalAddress() const {
  std::lock_guard lock(mutex_);
  return local_address_;
}

void TDevice::SetLocalAddress(std::string address) {
  std::lock_guard lock(mutex_);
  local_address_ = std::move(address);
}

DeviceId TDevice::LineAddress() const {
  std::lock_guard lock(mutex_);
  return LineAddressLocked();
}

DeviceId TDevice::LineAddressLocked() const {
  // The line's own-ID lock is a leaf: asking under the device's lock is safe.
  if (std::shared_ptr<IDeviceLine> line = line_.lock()) line_address_ = ReverseId(line->OwnId());
  return line_address_;
}

TEngineSettings TDevice::SettingsLocked() const {
  TEngineSettings settings;
  settings.Id = Id();
  settings.LineAddress = LineAddressLocked();
  settings.SenderOnWire = SenderOnWire;
  settings.ReceiverOnWire = ReceiverOnWire;
  settings.Enabled = Enabled;
  settings.IsLiveMessage = IsLiveMessage;
  settings.LiveMessageTimeOut = LiveMessageTimeOut;
  settings.CommandTimeOut = CommandTimeOut;
  settings.ConnectTimeOut = ConnectTimeOut;
  settings.KeyExchangeTimeOut = KeyExchangeTimeOut;
  settings.HoldDataReceipts = HoldDataReceipts;
  return settings;
}

void TDevice::WithdrawLinkConfirmation() {
  // Only Linked moves to Unconfirmed; any other state is left as it is.
  TBusLink expected = TBusLink::Linked;
  BusLink.compare_exchange_strong(expected, TBusLink::Unconfirmed);
}

// ---- Keys, enabling and reset -------------------------------------------------

std::string TDevice::MasterKeyText() const {
  std::lock_guard lock(mutex_);
  return KeyToText(engine_.MasterKey());
}

void TDevice::SetMasterKey(const DeviceKey& key) {
  std::lock_guard lock(mutex_);
  engine_.SetMasterKey(key);
}

void TDevice::SetMasterKeyText(std::string_view text) {
  SetMasterKey(TextToKey(text));
  SetEnabled(true);
}

void TDevice::Release() {
  SetEnabled(false);
  SetMasterKey(DefaultKey);
}

void TDevice::SetEnabled(bool value) { ApplyEnabled(value, true); }

void TDevice::DisableStopped() { ApplyEnabled(false, false); }

void TDevice::ApplyEnabled(bool value, bool wait_for_disconnect) {
  std::lock_guard serial(enable_mutex_);
  // Disabling a connected device drops its queued sends first, so the logical disconnect is not
  // stuck behind them.
  if (!value) {
    bool queued = false;
    {
      std::lock_guard lock(mutex_);
      if (engine_.Connected()) {
        engine_.ClearSendQueues();
        queued = engine_.QueueLogicalDisconnect(SettingsLocked());
      }
    }
    if (queued) WakeLine();
    // The tick needs the lock to move the disconnect on, so it is not held
    // while waiting. Reset below empties the wire queue, so the wait covers
    // that queue too: otherwise the disconnect would be dropped unsent.
    if (queued && wait_for_disconnect) {
      const auto deadline = std::chrono::steady_clock::now() + kDisconnectWait;
      // Both waits share one kDisconnectWait deadline; a timeout on the service queue skips the
      // wire queue.
      if (SendQueues[sqService].WaitUntilEmpty(deadline)) {
        // The tick takes the disconnect from queue 13 and puts it on the
        // wire in one run under the lock; taking the lock once lets that
        // run end, so the wire queue is not looked at in between.
        { std::lock_guard lock(mutex_); }
        WireQueue.WaitUntilEmpty(deadline);
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    // The engine is reset only when the flag really changes; setting the same value only wakes the
    // line.
    if (value != Enabled) ResetLocked(false);
    Enabled = value;
  }
  WakeLine();
}

void TDevice::Reset() {
  std::lock_guard lock(mutex_);
  ResetLocked(false);
}

void TDevice::LoseConnection() {
  std::lock_guard lock(mutex_);
  // Unlike Reset, this keeps the client's data across the reset.
  ResetLocked(true);
}

void TDevice::ResetLocked(bool keep_client_data) {
  ApplyLocked(engine_.Reset(SettingsLocked(), keep_client_data));
}

TK2EngineState TDevice::EngineState() const {
  std::lock_guard lock(mutex_);
  return engine_.State();
}

void TDevice::RestoreEngineState(const TK2EngineState& state) {
  {
    std::lock_guard lock(mutex_);
    engine_.Restore(state);
    // Restore bypasses ApplyLocked, so connected_ is refreshed here.
    connected_ = engine_.Connected();
  }
  WakeLine();
}

// ---- The engine's runs ------------------------------------------------------------

std::int64_t TDevice::Tick() {
  std::lock_guard lock(mutex_);
  const std::int64_t now = CounterNow();
  // Each tick hands the engine at most one received message from InQueue, plus whether the wire
  // queue is empty.
  TEngineOutput output = engine_.Tick(now, SettingsLocked(), WireQueue.IsEmpty(), InQueue.TryPopFront());
  const std::int64_t due = output.NextDue;
  ApplyLocked(std::move(output));
  // With messages left in InQueue the tick is due again at once (now); otherwise at the engine's
  // own next due time.
  return InQueue.IsEmpty() ? due : now;
}

std::int64_t TDevice::NextTickDue() const {
  std::lock_guard lock(mutex_);
  return engine_.NextDue(CounterNow(), SettingsLocked(), WireQueue.IsEmpty(), !InQueue.IsEmpty());
}

void TDevice::Receive(TK2MessagePtr message) {
  if (!message) return;
  {
    std::lock_guard lock(mutex_);
    ApplyLocked(engine_.Receive(CounterNow(), SettingsLocked(), std::move(message)));
  }
  WakeLine();  // what it queued waits for the tick
}

void TDevice::RejectDisabled(TK2MessagePtr message) {
  if (!message) return;
  {
    std::lock_guard lock(mutex_);
    ApplyLocked(engine_.Reject(CounterNow(), SettingsLocked(), std::move(message)));
  }
  WakeLine();
}

void TDevice::ApplyStatusWord(std::uint8_t status) {
  {
    std::lock_guard lock(mutex_);
    engine_.ApplyStatusWord(status);
  }
  WakeLine();
}

void TDevice::ApplyLocked(TEngineOutput output) {
  bool reset = false;
  for (TEngineRecord& record : output.Records) {
    switch (record.What) {
      case TEngineRecord::Type::Data:
        PostDataLocked(record.Kind, std::move(record.Message));
        break;
      case TEngineRecord::Type::State:
        PostStateRecord(static_cast<std::uint16_t>(record.Kind), std::move(record.State));
        break;
      case TEngineRecord::Type::Route:
        ApplyRouteLocked(record.Route);
        break;
      case TEngineRecord::Type::ConnectionReset:
        // A connection reset empties both packet queues and the sub-devices, and restarts the ID
        // exchange with a request due.
        InQueue.Clear();
        WireQueue.Clear();
        sub_devices_.Clear();
        IdExchange = 0;
        IdRequestDue = true;
        reset = true;
        break;
    }
  }
  const TTrafficCounts& traffic = output.Traffic;
  Counters.Add(traffic);
  if (line_counters_) {
    TTrafficCounts line_traffic = traffic;
    // The line's packet counts are zeroed because the line counts packets at the wire; only the
    // other counts are added.
    line_traffic.PacketsIn = 0;  // the line counts its packets at the wire
    line_traffic.PacketsOut = 0;
    line_counters_->Add(line_traffic);
  }
  connected_ = engine_.Connected();
  // The wire packet is pushed after all records are applied and connected_ is updated.
  if (output.Wire) PushWire(std::move(output.Wire));
  // A reset makes the ID request due at once; a queued packet goes on the
  // next pass, which the wake starts at once.
  if (reset || output.Queued) WakeLine();
}

// ---- Profile --------------------------------------------------------------------

std::uint8_t TDevice::ProfileByte() const {
  std::lock_guard lock(mutex_);
  return engine_.Profile();
}

void TDevice::SetProfile(std::uint8_t profile) {
  {
    std::lock_guard lock(mutex_);
    // An unchanged profile returns without waking the line.
    if (engine_.Profile() == profile) return;
    engine_.SetProfile(profile);
  }
  WakeLine();
}

void TDevice::SetProfileBit(std::uint8_t bit, bool on) {
  {
    std::lock_guard lock(mutex_);
    const std::uint8_t profile = engine_.Profile();
    const std::uint8_t changed =
        on ? static_cast<std::uint8_t>(profile | bit) : static_cast<std::uint8_t>(profile & ~bit);
    if (changed == profile) return;
    engine_.SetProfile(changed);
  }
  WakeLine();
}

// ---- Random values -----------------------------------------------------------------

std::uint32_t TDevice::RandomValue() {
  std::uint32_t value = 0;
  platform::RandomBytes(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
  // The modulo gives a value from 0 to kMaxRandomValue inclusive.
  return value % (kMaxRandomValue + 1);
}

DeviceKey TDevice::NewGuid() {
  // The static_assert ties the GUID's byte size to the key size, so the copy fills the key
  // exactly.
  static_assert(sizeof(platform::Guid{}.bytes) == kKeySize);
  DeviceKey key{};
  const platform::Guid guid = platform::NewGuid();
  std::copy(guid.bytes.begin(), guid.bytes.end(), key.begin());
  return key;
}

}  // namespace kavor2::device
