#include "device/low_level_com_thread.h"

#include <chrono>
#include <mutex>

#include "device/com_kavor.h"
#include "device/device.h"
#include "device/device_bus_address.h"
#include "device/devices.h"
#include "device/fixed_keys.h"
#include "device/id_exchange.h"
#include "device/kavor_session.h"
#include "device/line_capture.h"
#include "device/lines.h"

namespace kavor2::device {
namespace {

constexpr std::chrono::milliseconds kPassPause{1};
// Passes without bus work before the thread sleeps: enough for the stride
// scheduler to have offered every kind of work its turn.
constexpr int kIdlePassesBeforeSleep = 16;
// The longest sleep of an idle bus; work handed to the line ends it at once.
constexpr std::chrono::seconds kIdleSleep{1};

bool IsLinked(const TDevice& d) { return d.Linked(); }
bool HasWire(const TDevice& d) { return d.Linked() && !d.WireQueueEmpty(); }
bool LinkedUnconfirmed(const TDevice& d) { return d.BusLink == TBusLink::Unconfirmed; }
bool LinkedConfirmed(const TDevice& d) { return d.BusLink == TBusLink::Linked; }
bool ToLink(const TDevice& d) { return d.AddedByClient && !d.Linked(); }

}  // namespace

TLowLevelComThread::TLowLevelComThread(TLine& line, TComKavor& transport)
    : TAbstractThread(line), transport_(transport), capture_(*line.Session().Environment().Capture) {
  transport_.SetOnReceive([this] { HandleReceived(); });
  transport_.SetFrameObserver(&capture_, this);
}

TLowLevelComThread::~TLowLevelComThread() {
  TerminateAndWait();
  transport_.SetFrameObserver(nullptr, nullptr);
  transport_.SetOnReceive(nullptr);
}

void TLowLevelComThread::Execute() {
  Line().InitOwnId();
  transport_.SetLineAddress(ReverseId(Line().OwnId()));
  positions_.fill(0);
  int idle_passes = 0;
  while (!Terminated()) {
    const std::size_t before_mode = static_cast<std::size_t>(transport_.SearchMode());
    std::size_t kind = wkDiscover;
    try {
      kind = Step();
    } catch (const std::exception& e) {
      // The bus goes on with its next step; the failure is reported.
      Line().ReportError(nullptr, e.what());
    }
    // A change of the search mode starts the next pass at once.
    if (kind == wkDiscover && static_cast<std::size_t>(transport_.SearchMode()) != before_mode) continue;
    idle_passes = bus_used_ ? 0 : idle_passes + 1;
    if (idle_passes < kIdlePassesBeforeSleep) {
      PauseOrTerminated(kPassPause);
      continue;
    }
    idle_passes = 0;
    WaitForWork(TWakeSignal::Clock::now() + kIdleSleep);
  }
}

std::size_t TLowLevelComThread::Step() {
  const std::size_t count = Line().CountDevices();
  const std::size_t kind = count > 0 ? scheduler_.Choose() : static_cast<std::size_t>(wkDiscover);
  std::lock_guard lock(Line().LineLock());
  bus_used_ = false;
  switch (kind) {
    case wkPoll: bus_used_ = PollNext(); break;
    case wkSend: bus_used_ = SendNext(); break;
    case wkDiscover: {
      bool schedule_reset = false;
      bus_used_ = Discover(schedule_reset);
      if (schedule_reset) return kind;  // fresh schedule: nothing to consume
      break;
    }
    default: bus_used_ = RefreshNext(); break;
  }
  if (count > 0) scheduler_.Consume(kind);
  return kind;
}

std::shared_ptr<TDevice> TLowLevelComThread::NextDevice(std::size_t& position, TCondition condition) const {
  const std::vector<std::shared_ptr<TDevice>> devices = Line().Session().Devices().Items();
  if (devices.empty()) return nullptr;
  std::size_t start = position + 1;
  if (start >= devices.size()) start = 0;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const std::size_t index = (start + i) % devices.size();
    const std::shared_ptr<TDevice>& device = devices[index];
    if (device->LineID == Line().ID && condition(*device)) {
      position = index;
      return device;
    }
  }
  return nullptr;
}

// ---- The kinds of work ------------------------------------------------------------

bool TLowLevelComThread::PollNext() {
  const std::shared_ptr<TDevice> device = NextDevice(positions_[wkPoll], IsLinked);
  if (!device) return false;
  TDeviceBusAddress bus(*device);
  transport_.Poll(&bus);
  transport_.SetCurrentDevice(nullptr);
  return true;
}

bool TLowLevelComThread::SendNext() {
  const std::shared_ptr<TDevice> device = NextDevice(positions_[wkSend], HasWire);
  if (!device) return false;
  const std::shared_ptr<const TK2Message> packet = device->PeekWire();
  if (!packet) return false;
  TDeviceBusAddress bus(*device);
  sending_key_counter_ = packet->KeyCounter;
  transport_.SetData(packet->Data);
  // Too large for the room the device announced: it stays first in the
  // queue, and the bus hears no announcement of a frame that cannot follow.
  if (!transport_.DataFits(bus)) return false;
  transport_.BeginPacket(&bus, true, bus.TxToggle());
  if (transport_.Send(&bus)) {
    TTrafficCounters::Bump(Line().Counters().PacketsOut);
    device->PopWire(packet);
  }
  return true;
}

bool TLowLevelComThread::RefreshNext() {
  // The first search only moves the position; the second picks the device.
  NextDevice(positions_[wkRefresh], LinkedUnconfirmed);
  const std::shared_ptr<TDevice> device = NextDevice(positions_[wkRefresh], LinkedConfirmed);
  if (!device) return false;
  TDeviceBusAddress bus(*device);
  transport_.Connect(&bus);
  return true;
}

bool TLowLevelComThread::Discover(bool& schedule_reset) {
  const bool auto_add = Line().AutoAddDevice;
  std::uint8_t step = dsLink;
  if (auto_add) {
    if (transport_.SearchMode() == 1) {
      step = dsSearch;
    } else if (search_step_ == dsScan) {
      step = dsSearch;
    } else if (search_step_ == dsSearch) {
      step = dsLink;
    } else {
      step = ScanFinished() ? dsSearch : dsScan;
    }
  }
  search_step_ = step;
  bool used = false;
  switch (step) {
    case dsSearch: used = SearchStepWork(); break;
    case dsLink: used = LinkStepWork(); break;
    default: used = ScanStepWork(); break;
  }
  const int mode = transport_.SearchMode();
  if (mode != transport_.PreviousSearchMode()) {
    scheduler_.Reset(mode == 1 ? TStrideScheduler::kSearchWeights : TStrideScheduler::kNormalWeights);
    transport_.SetSearchMode(mode);
    schedule_reset = true;
  }
  return used;
}

bool TLowLevelComThread::SearchStepWork() {
  DeviceId id = NoId;
  transport_.SearchNewDevice(id);
  if (!IdEquals(id, NoId)) TakeFound(id);
  return true;
}

bool TLowLevelComThread::LinkStepWork() {
  const std::shared_ptr<TDevice> device = NextDevice(last_link_device_, ToLink);
  if (!device) return false;
  TDeviceBusAddress bus(*device);
  transport_.Connect(&bus);
  return true;
}

bool TLowLevelComThread::ScanStepWork() {
  const TDevices& devices = Line().Session().Devices();
  for (std::uint16_t address = last_scan_address_ + 1; address <= kScanEnd; ++address) {
    if (devices.ShortAddrUsed(Line().ID, static_cast<std::uint8_t>(address))) continue;
    last_scan_address_ = address;
    DeviceId id = NoId;
    transport_.QueryAddress(static_cast<std::uint8_t>(address), id);
    if (!IdEquals(id, NoId)) TakeFound(id);
    return true;
  }
  last_scan_address_ = kScanEnd;  // finished for the life of the thread
  return false;
}

void TLowLevelComThread::TakeFound(const DeviceId& id) {
  const std::shared_ptr<TDevice> device = Line().Session().FindDeviceOnLine(Line().ID, id);
  if (!device) {
    AddFound(id);
    return;
  }
  TDeviceBusAddress bus(*device);
  transport_.Connect(&bus);
}

void TLowLevelComThread::AddFound(const DeviceId& id) {
  TLine& line = Line();
  TKavorSession& session = line.Session();
  const DeviceKey key = session.UseMasterKeys ? session.MasterKeyFor(id) : DefaultKey;
  std::shared_ptr<TDevice> device;
  try {
    // The registry gives it the lowest free short address of the line.
    device = session.Devices().AddSerialDevice(line.ID, id, 0, false, key);
  } catch (const EDeviceRegistryError&) {
    return;  // no address left (or a duplicate): the bus goes on without it
  }
  line.PostDeviceAdded(*device);
  TDeviceBusAddress bus(*device);
  transport_.Connect(&bus);
}

// ---- Capture ----------------------------------------------------------------------

void TLowLevelComThread::SerialFrame(TCaptureDirection direction, TSerialFrameType type,
                                     std::span<const std::uint8_t> frame, ICommDevice* device, TCheck check,
                                     TCaptureFate fate) {
  const auto* bus = dynamic_cast<const TDeviceBusAddress*>(device);
  const TDevice* owner = bus != nullptr ? &bus->Device() : nullptr;
  TCaptureRecord record = SerialRecord(Line().ID, direction, type, frame, check, fate, owner);
  if (type == TSerialFrameType::Data) {
    // A repeated frame never reaches the engine: only its length and CRC.
    const bool to_engine = direction == TCaptureDirection::Out || fate == TCaptureFate::Passed;
    InspectPacket(record, frame, to_engine ? owner : nullptr, sending_key_counter_);
  }
  capture_.Write(std::move(record));
}

// ---- Receiving ------------------------------------------------------------------

void TLowLevelComThread::HandleReceived() {
  const std::span<const std::uint8_t> packet = transport_.InBuffer().Bytes();
  // Every packet heard on the bus counts for the line, whoever sent it.
  TTrafficCounters::Bump(Line().Counters().PacketsIn);
  const std::optional<TK2Routing> routing = ParseK2Routing(packet);
  if (!routing) return;
  TDevice* device = nullptr;
  std::shared_ptr<TDevice> addressed;
  if (routing->SenderAddress) {
    if (routing->ReceiverAddress && !IdEquals(ReverseId(*routing->ReceiverAddress), Line().OwnId())) return;
    addressed = Line().Session().FindDeviceOnLine(Line().ID, *routing->SenderAddress);
    device = addressed.get();
  } else if (const auto* bus = dynamic_cast<const TDeviceBusAddress*>(transport_.CurrentDevice())) {
    device = &bus->Device();  // the device just polled
  }
  if (!device) return;
  auto message = std::make_shared<TK2Message>();
  message->DataFlag = true;
  message->Data.assign(packet.begin(), packet.end());
  // A full queue drops the packet; the device's engine retransmits.
  device->PushReceived(std::move(message));
}

}  // namespace kavor2::device
