#include "device/low_level_udp_thread.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "device/device.h"
#include "device/device_comm_address.h"
#include "device/devices.h"
#include "device/fixed_keys.h"
#include "device/kavor_session.h"
#include "device/line_capture.h"
#include "device/lines.h"
#include "device/udp_kavor.h"

namespace kavor2::device {
namespace {

constexpr std::chrono::milliseconds kPassPause{1};
// The longest sleep of an idle line; nothing depends on it but its cost.
constexpr double kIdleWaitS = 1.0;
// A time-out "exceeds" its interval: the wait ends a little after it.
constexpr double kPastDueS = 0.001;
// The kind of the data records that carry the line's traces.
constexpr std::int32_t kTraceKind = 1;

// Clears the transport's handler when the run ends, however it ends, so no
// datagram is handled once the thread is gone.
class ReceiveHandlerInstalled {
 public:
  ReceiveHandlerInstalled(TUdpKavor& transport, TCommunicationsAbstract::TReceiveEvent handler)
      : transport_(transport) {
    transport_.SetOnReceive(std::move(handler));
  }
  ~ReceiveHandlerInstalled() { transport_.SetOnReceive(nullptr); }
  ReceiveHandlerInstalled(const ReceiveHandlerInstalled&) = delete;
  ReceiveHandlerInstalled& operator=(const ReceiveHandlerInstalled&) = delete;

 private:
  TUdpKavor& transport_;
};

}  // namespace

TLowLevelUdpThread::TLowLevelUdpThread(TLine& line, TUdpKavor& transport)
    : TAbstractThread(line), transport_(transport), capture_(*line.Session().Environment().Capture) {}

TLowLevelUdpThread::~TLowLevelUdpThread() { TerminateAndWait(); }

// ---- The run ------------------------------------------------------------------

void TLowLevelUdpThread::Execute() {
  Line().InitOwnId();
  last_broadcast_.reset();
  const ReceiveHandlerInstalled installed(transport_, [this] { HandleReceived(); });
  const TDeviceClock& clock = Line().Session().Environment().Clock;

  using Clock = TWakeSignal::Clock;
  while (!Terminated()) {
    const Clock::time_point pass = Clock::now();
    double next_s = kIdleWaitS;
    const std::int64_t interval = transport_.BroadcastInterval();
    if (interval != 0) {
      if (!last_broadcast_ || SecondsSince(*last_broadcast_) > static_cast<double>(interval)) {
        SendBroadcastIdRequest();
        last_broadcast_ = clock.Counter();
      }
      next_s = std::min(next_s, static_cast<double>(interval) - SecondsSince(*last_broadcast_));
    }
    TPassResult result;
    try {
      result = DevicePass();
    } catch (const std::exception& e) {
      // The next pass goes on; the failure is reported, and the pause keeps
      // a failure that repeats from spinning.
      Line().ReportError(nullptr, e.what());
      result.Sent = true;
    }
    if (result.Sent) {
      // At most one packet per device per pass of about 1 ms, however often
      // the line is woken meanwhile.
      PauseUntilOrTerminated(pass + kPassPause);
      continue;
    }
    next_s = std::max(0.0, std::min(next_s, result.NextIdRequestS)) + kPastDueS;
    WaitForWork(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(next_s)));
  }
  // Deleted devices are not kept alive by a stopped line.
  line_devices_.Clear();
}

TLowLevelUdpThread::TPassResult TLowLevelUdpThread::DevicePass() {
  TPassResult result;
  result.NextIdRequestS = kIdleWaitS;
  line_devices_.Refresh(Line().Session().Devices(), Line().ID);
  const double interval = static_cast<double>(transport_.IdRequestInterval());
  for (const std::shared_ptr<TDevice>& device : line_devices_.Devices()) {
    const std::uint8_t exchange = device->IdExchange;
    if ((exchange & (ieIdSent | ieIdReceived)) == (ieIdSent | ieIdReceived)) {
      result.Sent = SendWirePacket(*device) || result.Sent;
      continue;
    }
    if (device->IdRequestDue || SecondsSince(device->LastIdRequest) > interval) {
      // Marked first: a request whose trace fails is not sent again at once.
      device->LastIdRequest = Line().Session().Environment().Clock.Counter();
      device->IdRequestDue = false;
      SendIdRequest(*device, IdRequestDetail(exchange));
    }
    result.NextIdRequestS = std::min(result.NextIdRequestS, interval - SecondsSince(device->LastIdRequest));
  }
  return result;
}

double TLowLevelUdpThread::SecondsSince(std::int64_t since) const {
  const TDeviceClock& clock = Line().Session().Environment().Clock;
  const std::int64_t frequency = clock.Frequency > 0 ? clock.Frequency : 1;
  return static_cast<double>(std::llabs(clock.Counter() - since)) / static_cast<double>(frequency);
}

// ---- Sending ------------------------------------------------------------------

void TLowLevelUdpThread::SendBroadcastIdRequest() {
  const std::vector<std::uint8_t> message = BuildIdExchangeMessage(kIdRequest, ReverseId(Line().OwnId()));
  std::lock_guard lock(SendLock);
  transport_.BeginPacket(nullptr, false, kEthernetCommand);
  transport_.SetData(message);
  const bool sent = transport_.Send(nullptr);
  if (sent) TTrafficCounters::Bump(Line().Counters().PacketsOut);
  if (capture_.On()) CaptureSent(sent, nullptr, nullptr);
}

void TLowLevelUdpThread::SendIdRequest(TDevice& device, std::string_view detail) {
  SendIdMessage(device, kIdRequest, TraceIdRequestSent() + std::string(detail));
}

void TLowLevelUdpThread::SendIdAnswer(TDevice& device, std::string_view detail) {
  // Only the receive handler answers.
  SendIdMessage(device, kIdAnswer, TraceIdAnswerSent() + std::string(detail), &held_records_);
}

void TLowLevelUdpThread::SendIdMessage(TDevice& device, std::uint8_t kind, std::string trace_text,
                                       std::vector<TCaptureRecord>* held) {
  const std::vector<std::uint8_t> message = BuildIdExchangeMessage(kind, ReverseId(Line().OwnId()));
  {
    TDeviceCommAddress address(device);
    std::lock_guard lock(SendLock);
    transport_.BeginPacket(&address, false, kEthernetCommand);
    transport_.SetData(message);
    const bool sent = transport_.Send(&address);
    if (sent) TTrafficCounters::Bump(Line().Counters().PacketsOut);
    if (capture_.On()) CaptureSent(sent, &device, nullptr, held);
  }
  // Marked whether or not the datagram left: a lost one is the same to the
  // device, and the engine's time-outs cover what follows.
  device.IdExchange |= ieIdSent;
  if (device.TraceOn) PostTrace(device, std::move(trace_text), message);
}

bool TLowLevelUdpThread::SendWirePacket(TDevice& device) {
  const std::shared_ptr<const TK2Message> packet = device.PeekWire();
  if (!packet) return false;
  {
    TDeviceCommAddress address(device);
    std::lock_guard lock(SendLock);
    transport_.BeginPacket(&address, packet->DataFlag, kEthernetCommand);
    transport_.SetData(packet->Data);
    // A failed send drops the packet; the engine's retransmission covers it.
    const bool sent = transport_.Send(&address);
    if (sent) TTrafficCounters::Bump(Line().Counters().PacketsOut);
    if (capture_.On()) CaptureSent(sent, &device, packet.get());
  }
  // Taken only now, so that whoever waits for the wire queue to drain (a
  // device being disabled) waits until the packet has really left. A Reset
  // meanwhile has dropped it already.
  device.PopWire(packet);
  return true;
}

void TLowLevelUdpThread::CaptureSent(bool sent, const TDevice* device, const TK2Message* packet,
                                     std::vector<TCaptureRecord>* held) {
  const std::span<const std::uint8_t> datagram = transport_.OutBuffer().Bytes();
  TCaptureRecord record = DatagramRecord(Line().ID, TCaptureDirection::Out, datagram,
                                         sent ? TCaptureFate::Passed : TCaptureFate::SendFailed, device);
  if (packet != nullptr && packet->DataFlag) InspectPacket(record, packet->Data, device, packet->KeyCounter);
  if (held != nullptr) {
    held->push_back(std::move(record));
  } else {
    capture_.Write(std::move(record));
  }
}

void TLowLevelUdpThread::PostTrace(TDevice& device, std::string text, std::span<const std::uint8_t> data) {
  auto record = std::make_shared<TK2Message>();
  record->Device = device.weak_from_this();
  record->DeviceText = device.IdText();
  record->DataFlag = false;
  record->TraceText = std::move(text);
  record->Data.assign(data.begin(), data.end());
  Line().PostData(kTraceKind, std::move(record));
}

// ---- Receiving ----------------------------------------------------------------

void TLowLevelUdpThread::HandleReceived() {
  const bool capture = capture_.On();
  bool data_flag = false;
  if (!transport_.CheckReceived(data_flag)) {
    if (capture) {
      capture_.Write(DatagramRecord(Line().ID, TCaptureDirection::In, transport_.InBuffer().Bytes(),
                                    TCaptureFate::BadPrefix, nullptr));
    }
    return;
  }
  // Every datagram of the protocol counts for the line, whoever sent it.
  TTrafficCounters::Bump(Line().Counters().PacketsIn);
  const std::span<const std::uint8_t> rest = transport_.InBuffer().Rest();
  if (data_flag) {
    if (!capture) {
      HandleK2Packet(rest, nullptr);
      return;
    }
    TCaptureRecord record =
        DatagramRecord(Line().ID, TCaptureDirection::In, transport_.InBuffer().Bytes(), TCaptureFate::None, nullptr);
    const TRouted routed = HandleK2Packet(rest, &record);
    record.Fate = routed.Fate;
    if (routed.Device) record.Device = routed.Device->Id();
    capture_.Write(std::move(record));
    return;
  }
  // Whatever the handling answers is captured after the message itself.
  held_records_.clear();
  const TRouted routed = HandleIdExchange(rest);
  if (capture) {
    TCaptureRecord record = DatagramRecord(Line().ID, TCaptureDirection::In, transport_.InBuffer().Bytes(),
                                           routed.Fate, routed.Device.get());
    capture_.Write(std::move(record));
  }
  for (TCaptureRecord& held : held_records_) capture_.Write(std::move(held));
  held_records_.clear();
  // A completed exchange lets the device's packets go: the pass is due.
  Wake().Notify();
}

TLowLevelUdpThread::TRouted TLowLevelUdpThread::HandleIdExchange(std::span<const std::uint8_t> message) {
  const std::optional<TIdExchangeMessage> parsed = ParseIdExchangeMessage(message);
  if (!parsed) return {TCaptureFate::Malformed, nullptr};
  const DeviceId& id = parsed->Id;
  if (IsOwnId(id)) return {TCaptureFate::OwnId, nullptr};

  TKavorSession& session = Line().Session();
  std::shared_ptr<TDevice> device = session.FindDeviceOnLine(Line().ID, id);
  bool found_by_host = false;
  if (!device) {
    device = FindDeviceByHost(transport_.PeerHost(), 0);
    found_by_host = device != nullptr;
  }
  if (device) LearnAddress(*device, id, found_by_host);

  switch (parsed->Kind) {
    case kIdRequest:
      if (device) {
        if (device->TraceOn) PostTrace(*device, TraceIdRequestReceived(), message);
        TakeLocalAddress(*device);
        device->IdExchange |= ieIdReceived;
        SendIdAnswer(*device, IdAnswerToKnownDetail());
      } else if (Line().AutoAddDevice) {
        device = AddDeviceFromId(id, false);
        if (!device) return {TCaptureFate::NoDevice, nullptr};
        if (device->TraceOn) PostTrace(*device, TraceIdRequestReceived(), message);
        device->IdExchange |= ieIdReceived;
        SendIdAnswer(*device, IdAnswerToNewDetail());
      } else {
        return {TCaptureFate::Unanswered, nullptr};
      }
      break;
    case kIdAnswer:
      if (device) {
        if (device->TraceOn) PostTrace(*device, TraceIdAnswerReceived(), message);
        device->IdExchange |= ieIdReceived;
        TakeNewId(*device, id, found_by_host);
      } else {
        // An answer to this system's request (a broadcast one, say) adds the
        // device whatever AutoAddDevice says.
        device = AddDeviceFromId(id, true);
        if (!device) return {TCaptureFate::NoDevice, nullptr};
        device->IdExchange |= ieIdSent | ieIdReceived;
        if (device->TraceOn) PostTrace(*device, TraceIdAnswerAddedDevice(), message);
      }
      break;
    default:
      break;  // the address was learnt; nothing more
  }
  return {device ? TCaptureFate::Passed : TCaptureFate::NoDevice, device};
}

TLowLevelUdpThread::TRouted TLowLevelUdpThread::HandleK2Packet(std::span<const std::uint8_t> packet,
                                                               TCaptureRecord* capture) {
  if (capture != nullptr) InspectPacket(*capture, packet, nullptr);
  const std::optional<TK2Routing> routing = ParseK2Routing(packet);
  if (!routing) return {TCaptureFate::Malformed, nullptr};
  // Packets without a sender address belong to the transport's current
  // device, which an Ethernet line never has: they are dropped.
  if (!routing->SenderAddress) return {TCaptureFate::NoDevice, nullptr};
  if (routing->ReceiverAddress && !IdEquals(ReverseId(*routing->ReceiverAddress), Line().OwnId())) {
    return {TCaptureFate::OtherReceiver, nullptr};
  }

  const DeviceId& sender = *routing->SenderAddress;
  std::shared_ptr<TDevice> device = Line().Session().FindDeviceOnLine(Line().ID, sender);
  bool found_by_host = false;
  if (!device) {
    device = FindDeviceByHost(transport_.PeerHost(), 0);
    found_by_host = device != nullptr;
  }
  if (!device) return {TCaptureFate::NoDevice, nullptr};

  TakeLocalAddress(*device);
  TDeviceCommAddress address(*device);
  if (!device->PrimaryIP) {
    transport_.TakeDeviceHost(&address);
  } else {
    TakeNewId(*device, sender, found_by_host);
  }
  if (!device->PrimaryPort) transport_.TakeDevicePort(&address);

  auto message = std::make_shared<TK2Message>();
  message->DataFlag = true;
  message->Data.assign(packet.begin(), packet.end());
  // Inspected before it is queued: its engine checks it against this state.
  if (capture != nullptr) InspectPacket(*capture, packet, device.get());
  // A full queue drops the packet; the device retransmits.
  if (!device->PushReceived(std::move(message))) return {TCaptureFate::QueueFull, device};
  return {TCaptureFate::Passed, device};
}

bool TLowLevelUdpThread::IsOwnId(const DeviceId& id) const {
  // This line's own broadcast heard on the line, or another line's of this
  // system whose device port is this line's port: neither is a device, and
  // answering would make the lines add each other.
  for (const std::shared_ptr<TLine>& line : Line().Session().Lines().All()) {
    const DeviceId own = line->OwnId();
    // A line whose thread has not started has no ID yet (an Ethernet line's
    // always has a non-zero byte).
    if (own != DeviceId{} && IdEquals(id, ReverseId(own))) return true;
  }
  return false;
}

std::shared_ptr<TDevice> TLowLevelUdpThread::FindDeviceByHost(const std::string& host, int port) const {
  for (const std::shared_ptr<TDevice>& device : Line().Session().Devices().DevicesOnLine(Line().ID)) {
    if (device->Host() == host && (port == 0 || device->Port == port)) return device;
  }
  return nullptr;
}

void TLowLevelUdpThread::LearnAddress(TDevice& device, const DeviceId& id, bool found_by_host) {
  TakeNewId(device, id, found_by_host);
  TDeviceCommAddress address(device);
  if (!device.PrimaryIP && !found_by_host) transport_.TakeDeviceHost(&address);
  TakeLocalAddress(device);
  if (!device.PrimaryPort) transport_.TakeDevicePort(&address);
}

void TLowLevelUdpThread::TakeNewId(TDevice& device, const DeviceId& id, bool found_by_host) {
  if (device.PrimaryID || !found_by_host) return;
  if (device.SetId(id)) Line().PostDeviceIdChanged(device);
}

void TLowLevelUdpThread::TakeLocalAddress(TDevice& device) {
  if (device.LocalAddress().empty()) device.SetLocalAddress(transport_.LocalAddress());
}

std::size_t TLowLevelUdpThread::AutoAddedDevices() const {
  std::size_t count = 0;
  for (const std::shared_ptr<TDevice>& device : Line().Session().Devices().DevicesOnLine(Line().ID)) {
    if (!device->AddedByClient) ++count;
  }
  return count;
}

std::shared_ptr<TDevice> TLowLevelUdpThread::AddDeviceFromId(const DeviceId& id, bool from_answer) {
  TLine& line = Line();
  TKavorSession& session = line.Session();
  const bool fixed_port = line.FixedDevicePort;
  const int port = from_answer || fixed_port ? transport_.DevicePort() : transport_.PeerPort();
  const DeviceKey key = session.UseMasterKeys ? session.MasterKeyFor(id) : DefaultKey;

  std::shared_ptr<TDevice> device;
  {
    std::lock_guard lock(line.LineLock());
    if (AutoAddedDevices() >= kMaxAutoAddedDevices) return nullptr;
    try {
      device = session.Devices().AddEthernetDevice(line.ID, id, transport_.LocalAddress(), false,
                                                   line.DefaultPrimaryIP, port, transport_.PeerHost(),
                                                   line.DefaultPrimaryID, key);
    } catch (const EDeviceRegistryError&) {
      // A duplicate, say: unanswered; the device's next message tries again.
      return nullptr;
    }
  }
  device->PrimaryPort = !line.AutoAddDevice || from_answer ? true : fixed_port;
  line.PostDeviceAdded(*device);
  return device;
}

}  // namespace kavor2::device
