// The device's hand-over queues, client submissions, the two service
// packets queued outside the tick, the route report and the records posted
// for the host.
#include <string>
#include <utility>

#include "device/device.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace kavor2::device {

namespace {

// Trace texts are kept in UTF-8 here and converted with Utf8ToCp1251 before they are put on a
// message.
constexpr std::string_view kTraceServiceSubmission = "- > сервисном поток :";
constexpr std::string_view kTraceRoutesRequestHead = "- > запрос маршрутов ( тип : ";
constexpr std::string_view kTraceRoutesRequestTail = " ) ";

// These are the route states that give a record for a known sub-device in ApplyRouteLocked. Any
// other state only updates its State and posts nothing.
constexpr std::uint8_t kSubDeviceStateOff = 0;
constexpr std::uint8_t kSubDeviceStateOn = 1;

}  // namespace

// ---- Queues ------------------------------------------------------------------------

bool TDevice::PushReceived(TK2MessagePtr message) {
  // A null message is refused before any queue or wake is touched. The weak pointer lets later
  // handlers reach the device without keeping it alive.
  if (!message) return false;
  message->Device = weak_from_this();
  message->Queue = hqIn;
  const bool pushed = InQueue.PushBack(std::move(message));
  // The line is woken whatever PushBack returned, and that result goes back to the caller.
  WakeLine();
  return pushed;
}

bool TDevice::PushWire(TK2MessagePtr message) {
  // This follows the same steps as PushReceived, but marks the message for the wire queue.
  if (!message) return false;
  message->Device = weak_from_this();
  message->Queue = hqWire;
  const bool pushed = WireQueue.PushBack(std::move(message));
  WakeLine();
  return pushed;
}

bool TDevice::PushData(TK2MessagePtr message) {
  // This follows the same steps as PushReceived, but marks the message for the client data queue.
  if (!message) return false;
  message->Device = weak_from_this();
  message->Queue = hqData;
  const bool pushed = DataQueue.PushBack(std::move(message));
  WakeLine();
  return pushed;
}

bool TDevice::Enqueue(TK2MessagePtr message, std::size_t index) {
  // An index out of range throws RangeError instead of returning false. The message is passed on
  // as it is, with no Device or Queue stamp.
  if (index >= kSendQueueCount) {
    throw platform::RangeError("List index out of bounds (" + std::to_string(index) + ")");
  }
  const bool pushed = SendQueues[index].PushBack(std::move(message));
  WakeLine();
  return pushed;
}

// ---- Submissions -----------------------------------------------------------------

bool TDevice::SubmitData(std::vector<std::uint8_t> stream) {
  auto message = std::make_shared<TK2Message>();
  // Data gets a copy and Plain takes the original by move, so both hold the same bytes. The copy
  // has to come before the move.
  message->Data = stream;
  message->Plain = std::move(stream);
  return PushData(std::move(message));
}

bool TDevice::SubmitService(std::vector<std::uint8_t> stream, bool encrypted) {
  auto message = std::make_shared<TK2Message>();
  message->DType = ServicePackage;
  message->Flags = AddressFlags();
  // An encrypted submission uses the working key and goes to sqService. A plain one goes to
  // sqPlainService.
  if (encrypted) message->Flags |= pfEncrypted | pfWorkingKey;
  message->Data = stream;
  message->Plain = std::move(stream);
  message->TraceText = platform::Utf8ToCp1251(kTraceServiceSubmission);
  return Enqueue(std::move(message), encrypted ? sqService : sqPlainService);
}

void TDevice::RequestSubDevices() {
  {
    // The known sub-devices are cleared first, so each route that answers the request is added
    // afresh and reported as new. The lock is released before queuing, because Enqueue does not
    // need mutex_.
    std::lock_guard lock(mutex_);
    sub_devices_.Clear();
  }
  QueueRoutesRequest(atAll, DeviceId{});
}

TK2PacketFlags TDevice::AddressFlags() const {
  // For example, with only SenderOnWire set the result is pfSenderAddress alone.
  TK2PacketFlags flags = 0;
  if (SenderOnWire) flags |= pfSenderAddress;
  if (ReceiverOnWire) flags |= pfReceiverAddress;
  return flags;
}

bool TDevice::QueueLogicalDisconnect() {
  bool queued = false;
  {
    std::lock_guard lock(mutex_);
    // The engine decides under mutex_ whether a disconnect is queued. The line is woken only if it
    // was, and only after the lock is released.
    queued = engine_.QueueLogicalDisconnect(SettingsLocked());
  }
  if (queued) WakeLine();
  return queued;
}

bool TDevice::QueueRoutesRequest(std::uint8_t type, const DeviceId& address) {
  TK2PacketFlags flags = pfEncrypted | pfWorkingKey;
  // Only the request for every route asks for a receipt.
  if (type == atAll) flags |= pfAckRequest;
  std::string trace = platform::Utf8ToCp1251(kTraceRoutesRequestHead);
  // The route type is written as decimal text between the head and tail texts.
  trace += std::to_string(type);
  trace += kTraceRoutesRequestTail;
  auto message = std::make_shared<TK2Message>();
  message->DType = ServicePackage;
  message->Flags = flags | AddressFlags();
  message->Data = RoutesRequestFrame(type, address);
  message->TraceText = std::move(trace);
  return Enqueue(std::move(message), sqService);
}

// ---- Sub-devices ---------------------------------------------------------------

void TDevice::ReportRoute(ByteView payload) {
  // A payload that does not parse as a route is dropped silently. The lock is taken only for a
  // parsed route.
  const std::optional<TK2Route> route = ParseRoute(payload);
  if (!route) return;
  std::lock_guard lock(mutex_);
  ApplyRouteLocked(*route);
}

void TDevice::ApplyRouteLocked(const TK2Route& route) {
  auto record = std::make_unique<TStateDeviceMessage>();
  record->Kind = kStateKindSubDevice;
  record->DeviceText = IdText();
  record->DeviceType = route.Type;
  record->Value = route.State;

  // A sub-device with the same type and address gets its state updated. A record is posted only
  // for the off and on states; for any other state the prepared record is discarded.
  if (TSubDevice* known = sub_devices_.FindSubDevice(route.Type, route.Address)) {
    known->State = route.State;
    record->Subject = known->ID();
    if (route.State == kSubDeviceStateOff) {
      PostStateRecord(kStateSubDeviceOff, std::move(record));
    } else if (route.State == kSubDeviceStateOn) {
      PostStateRecord(kStateSubDeviceOn, std::move(record));
    }
    return;
  }
  // An unknown sub-device is added. If AddSubDevice returns null, nothing is posted.
  const TSubDevice* added = sub_devices_.AddSubDevice(route.Type, route.Address, route.State);
  if (added == nullptr) return;
  record->Subject = added->ID();
  PostStateRecord(kStateSubDeviceNew, std::move(record));
}

std::vector<TSubDevice> TDevice::SubDeviceList() const {
  std::lock_guard lock(mutex_);
  return sub_devices_.All();
}

std::optional<TSubDevice> TDevice::FindSubDeviceByText(std::string_view text) const {
  std::lock_guard lock(mutex_);
  // The entry is copied out while the lock is still held, so the caller never holds a pointer into
  // the collection.
  const TSubDevice* found = sub_devices_.FindSubDeviceByText(text);
  if (found == nullptr) return std::nullopt;
  return *found;
}

// ---- Records for the host ------------------------------------------------------

void TDevice::PostDeviceData(std::int32_t kind, TK2MessagePtr message) {
  std::lock_guard lock(mutex_);
  // PostDataLocked expects mutex_ to be held; this wrapper takes it.
  PostDataLocked(kind, std::move(message));
}

void TDevice::PostDataLocked(std::int32_t kind, TK2MessagePtr message) {
  // Null is ignored. Without events_ the stamped message is simply dropped.
  if (!message) return;
  message->TimeText = NowText(clock_.Wall);
  message->Device = weak_from_this();
  message->DeviceText = IdText();
  if (events_ != nullptr) events_->PostData(kind, std::move(message));
}

void TDevice::PostStateRecord(std::uint16_t code, std::unique_ptr<TStateDeviceMessage> record) {
  // A null record is ignored. Without events_ the record is dropped.
  if (!record) return;
  if (events_ != nullptr) events_->PostState(code, std::move(record));
}

}  // namespace kavor2::device
