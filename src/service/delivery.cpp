/*
 * Turns the session's data and state records, and the host's own notices, into XML-RPC calls
 * queued on the subscribers' callback clients, and reacts to the outcomes of those calls. A
 * device's data goes to its owner through DeliverToOwner, which may also store the frame in the
 * message cache under the transaction ID of the call just queued; OnCallResult reports accepted
 * IDs through OnCallAccepted, and most failed calls lead to PostRelease. ConnectCallback makes one
 * attempt per posted message and reposts itself until the attempts run out. A cache group opened
 * while delivering is closed by CommitCache, which also drops the event holds collected meanwhile.
 */
#include "service/delivery.h"

#include "device/log_time.h"
#include "platform/guid.h"
#include "service/ownership_checks.h"
#include "xmlrpc/rpc_common.h"

namespace kavor2::service {
namespace {

using subscribers::TSubscriber;

constexpr std::int32_t kServerUnknownMethod = 1000;  // the callback server lacks the method
constexpr std::int32_t kClientInvalidPayload = 601;  // an answer that is not XML-RPC

constexpr std::string_view kCallbackConnectEntry = "Callback connect to subscriber (";
constexpr std::string_view kNotCallbackConnectEntry = "Not callback connect , attempt :";
constexpr std::string_view kErrorSendEntry = "Error send ( ";
constexpr std::string_view kLineErrorEntry = "Line error ( line ";
constexpr std::string_view kLineStoppedEntry = "Line stopped by an error ( line ";

// A fresh call that carries only its method name; callers add the parameters in the order the
// subscriber's method expects them.
xmlrpc::IRpcFunction NewCall(const std::string& method) {
  auto call = std::make_shared<xmlrpc::TRpcFunction>();
  call->SetObjectMethod(method);
  return call;
}

// Subject "12" gives 12; a Subject that is not a number, such as an empty one, makes std::stol
// throw, and the result is 0.
std::int32_t LineIdOf(const device::TStateDeviceMessage& notice) {
  // Subjects of line notices are written by the host itself from an int.
  try {
    return static_cast<std::int32_t>(std::stol(notice.Subject));
  } catch (const std::exception&) {
    return 0;
  }
}

// The state handler's entries for a device going off and on (Windows-1251:
// "Выкл : " and "Вкл  : ").
constexpr std::string_view kDeviceOffEntry = "\xC2\xFB\xEA\xEB : ";
constexpr std::string_view kDeviceOnEntry = "\xC2\xEA\xEB  : ";

// The byte after a frame's length byte; its low six bits tell the frame's kind.
constexpr std::uint8_t kFrameKindMask = 0x3F;
constexpr std::uint8_t kCachedKindA = 5;
constexpr std::uint8_t kCachedKindB = 6;

// Walks the bits from 7 down to 0, adding each set bit's digit with its space before or after it:
// flags 0x05 give "2 0 " trailing or " 2 0" leading, and flags 0 give an empty string.
std::string FlagsText(std::uint8_t flags, bool trailing) {
  std::string text;
  for (int bit = 7; bit >= 0; --bit) {
    if (!(flags & (1u << bit))) continue;
    if (!trailing) text += ' ';
    text += static_cast<char>('0' + bit);
    if (trailing) text += ' ';
  }
  return text;
}

// The device's line ID, ID text, and IP text and port when it has an IP text.
void AddDeviceParams(xmlrpc::TRpcFunction& call, const device::TDevice& d, bool with_address) {
  call.AddItem(static_cast<std::int32_t>(d.LineID));
  call.AddItem(d.IdText());
  if (!with_address) return;
  const std::string host = d.Host();
  if (host.empty()) return;
  call.AddItem(host);
  call.AddItem(static_cast<std::int32_t>(d.Port.load()));
}

// Only debug and command-mode subscribers receive notifications 20 and 21.
bool GetsSubscriberEvents(const TSubscriber& s) {
  return s.Mode() == subscribers::smDebug || s.Mode() == subscribers::smCommand;
}

}  // namespace

// Looks up each nibble in the digit table, high nibble first: {0x0A, 0xFF} gives "0AFF", and an
// empty vector gives an empty string.
std::string BytesToHex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

std::string FlagsTextTrailing(std::uint8_t flags) { return FlagsText(flags, true); }
std::string FlagsTextLeading(std::uint8_t flags) { return FlagsText(flags, false); }

// The frame kind is in the byte at index 1: 0x45 & 0x3F is 5, so the frame is cached; 0x47 gives
// 7, so it is not. A frame shorter than two bytes is never cached.
bool IsCachedFrame(const std::vector<std::uint8_t>& data) {
  if (data.size() < 2) return false;
  const std::uint8_t kind = data[1] & kFrameKindMask;
  return kind == kCachedKindA || kind == kCachedKindB;
}

// Without a session every lookup is null, so the record and notice handlers that need a device
// send nothing.
std::shared_ptr<device::TDevice> TDelivery::FindDevice(const std::string& id_text) const {
  return session_ ? session_->FindDeviceByIdText(id_text) : nullptr;
}

// CallsQueued is counted here; the matching CallsSent or CallsFailed is counted later, in
// OnCallResult or OnCallError, and only when the subscriber can still be found.
void TDelivery::Send(TSubscriber& to, xmlrpc::IRpcFunction call) {
  xmlrpc::TRpcResult unused;  // asynchronous: the outcome comes as OnCallResult
  subscribers::TSubscriberCounters::Bump(to.Counters.CallsQueued);
  to.CallbackClient().Execute(std::move(call), true, unused, {}, to.CallbackPort(), to.CallbackHost());
}

void TDelivery::NotifySubscriberEvent(std::int32_t code, const TSubscriber& about) {
  // Copied first: `about` may be one of the recipients.
  const std::string certificate = platform::GuidToText(about.Certificate);
  const std::string display = about.DisplayText();
  subscribers::TSubscribers& all = registry_.Subscribers();
  // Each recipient gets its own call object, because Send moves the call into that subscriber's
  // client.
  for (int i = 0; i < all.Count(); ++i) {
    TSubscriber& s = all.Items(i);
    if (!GetsSubscriberEvents(s)) continue;
    auto call = NewCall(s.MethodState);
    call->AddItem(code);
    call->AddItem(certificate);
    call->AddItem(display);
    Send(s, std::move(call));
  }
}

// Unlike notifications 20 and 21, these go to every subscriber whatever its mode; a Subject that
// is not a number is sent as line ID 0.
void TDelivery::NotifyLine(std::int32_t code, const device::TStateDeviceMessage& notice) {
  const std::int32_t line_id = LineIdOf(notice);
  subscribers::TSubscribers& all = registry_.Subscribers();
  for (int i = 0; i < all.Count(); ++i) {
    TSubscriber& s = all.Items(i);
    auto call = NewCall(s.MethodState);
    call->AddItem(code);
    call->AddItem(line_id);
    call->AddItem(notice.Owner);
    Send(s, std::move(call));
  }
}

// The device ID text is passed on as the notice carries it, without a lookup, so the notice is
// sent even when the device no longer exists.
void TDelivery::NotifyDeviceDeleted(const device::TStateDeviceMessage& notice) {
  subscribers::TSubscribers& all = registry_.Subscribers();
  for (int i = 0; i < all.Count(); ++i) {
    TSubscriber& s = all.Items(i);
    auto call = NewCall(s.MethodState);
    call->AddItem(kNotifyDeviceDeleted);
    call->AddItem(notice.Subject);
    call->AddItem(notice.Owner);
    Send(s, std::move(call));
  }
}

void TDelivery::ConnectCallback(std::unique_ptr<TClientRecInfo> endpoint) {
  // The subscriber is found by the endpoint it registered from; if it is gone, or its client is
  // already connected, the endpoint is dropped here and no further message is posted.
  TSubscriber* s = registry_.FindByConnection(endpoint->IP, endpoint->Port);
  if (!s || s->CallbackClient().Connected()) return;

  // The log entry pairs the registration IP with the callback port.
  const std::string where = endpoint->IP + " : " + std::to_string(s->CallbackPort());
  log_.Write(std::string(kCallbackConnectEntry) + where + ")");
  try {
    s->CallbackClient().Connect();
  } catch (const std::exception& e) {
    log_.Write(std::string(kNotCallbackConnectEntry) + std::to_string(s->ConnectAttempts) + " ( " + where +
               ") Error : " + e.what());
    s->CallbackClient().Disconnect();
  }
  // The attempt is counted whether or not it succeeded. If the count starts at 0, a failed first
  // attempt makes it 1 and reposts WM_CONNECT_CALLBACK; the failure that brings it to 5 is not
  // below kMaxConnectAttempts, so WM_RELEASE_SUBSCRIBER is posted instead.
  ++s->ConnectAttempts;

  if (s->CallbackClient().Connected()) {
    NotifySubscriberEvent(kNotifySubscriberConnected, *s);
    return;
  }
  // Through the queue again rather than a loop here, so that the API and
  // the other messages get their turn between the attempts.
  window_.Post(s->ConnectAttempts < kMaxConnectAttempts ? WM_CONNECT_CALLBACK : WM_RELEASE_SUBSCRIBER,
               std::move(endpoint));
}

void TDelivery::OnCallResult(xmlrpc::TRpcClient&, const std::string& guid, const std::string& method_name,
                             const std::string& host_name, const xmlrpc::IRpcResult& result, std::int32_t port) {
  // A null result counts as success, like a result that is not an error; OnCallAccepted gets the
  // guid even when no subscriber matches the callback host and port.
  if (!result || !result->IsError()) {
    if (TSubscriber* s = registry_.FindByCallback(host_name, port)) {
      subscribers::TSubscriberCounters::Bump(s->Counters.CallsSent);
    }
    if (OnCallAccepted) OnCallAccepted(guid);
    return;
  }
  // Failed calls are looked up again by callback host and port; a subscriber released in the
  // meantime is ignored.
  TSubscriber* s = registry_.FindByCallback(host_name, port);
  if (!s) return;
  subscribers::TSubscriberCounters::Bump(s->Counters.CallsFailed);
  const std::int32_t code = result->ErrorCode();
  // The callback server answered: it is alive, it just has no Ping.
  if (method_name == kPingMethod && (code == kServerUnknownMethod || code == kClientInvalidPayload)) return;
  log_.Write(std::string(kErrorSendEntry) + host_name + " : " + std::to_string(port) + " ) " + std::to_string(code) +
             " " + result->ErrorMsg() + " MethodName : " + method_name);
  // Any other error answer from the callback server makes the service give up the subscriber.
  PostRelease(*s);
}

// A transport-level failure: logged without an error code, and the subscriber, if its callback
// host and port still match one, is counted and released.
void TDelivery::OnCallError(const std::exception*, const std::string&, const std::string& method_name,
                            const std::string& host_name, std::int32_t host_port, std::int32_t) {
  log_.Write(std::string(kErrorSendEntry) + host_name + " : " + std::to_string(host_port) + " ) " +
             " MethodName : " + method_name);
  if (TSubscriber* s = registry_.FindByCallback(host_name, host_port)) {
    subscribers::TSubscriberCounters::Bump(s->Counters.CallsFailed);
    PostRelease(*s);
  }
}

// Eight parameters, with the flags in leading-space form, unlike the owner's data call.
void TDelivery::SendTrace(TSubscriber& to, std::int32_t kind, const device::TK2Message& record) {
  auto call = NewCall(to.MethodData);
  call->AddItem(record.DeviceText);
  call->AddItem(BytesToHex(record.Data));
  call->AddItem(kind);
  call->AddItem(FlagsTextLeading(record.Flags));
  call->AddItem(static_cast<std::int32_t>(record.PNum));
  call->AddItem(std::to_string(record.KeyCounter));
  call->AddItem(record.TraceText);
  call->AddItem(record.TimeText);
  Send(to, std::move(call));
}

// Nine parameters: the eight of a trace, with flags in trailing-space form, followed by the time
// of sending.
void TDelivery::DeliverToOwner(std::int32_t kind, const device::TK2Message& record, const device::TDevice& device) {
  TSubscriber* owner = DeviceOwner(registry_, device);
  if (!owner) return;
  const std::string hex = BytesToHex(record.Data);
  auto call = NewCall(owner->MethodData);
  call->AddItem(record.DeviceText);
  call->AddItem(hex);
  call->AddItem(kind);
  call->AddItem(FlagsTextTrailing(record.Flags));
  call->AddItem(static_cast<std::int32_t>(record.PNum));
  call->AddItem(std::to_string(record.KeyCounter));
  call->AddItem(record.TraceText);
  call->AddItem(record.TimeText);
  call->AddItem(device::NowText());
  Send(*owner, std::move(call));
  // Keyed by the call just queued: its success removes the row.
  if (cache_ && device.GetEvent() && IsCachedFrame(record.Data)) {
    if (group_commit_ && !cache_->InGroup()) {
      // The first stored row of a batch opens the group and posts one WM_COMMIT_CACHE. That
      // message lands behind the records already queued, so they all join the same commit.
      cache_->BeginGroup();
      // Not posted: the group stays open until the cache is closed.
      if (cache_->InGroup()) window_.Post(WM_COMMIT_CACHE);
    }
    // LastGuid is read straight after the Send above, so it names that call; another Send on this
    // client in between would give the row a different key.
    if (cache_->Insert(owner->CallbackClient().LastGuid(), record.DeviceText, hex)) {
      subscribers::TSubscriberCounters::Bump(owner->Counters.CachedRows);
    }
    // Holds are collected only while a group is open; rows stored outside a group keep no hold
    // here.
    if (cache_->InGroup() && record.CommitHold) group_holds_.push_back(record.CommitHold);
  }
}

// Order matters: EndGroup runs before the holds are dropped, so no event is let go before its row
// is committed. The holds are cleared even without a cache.
void TDelivery::CommitCache() {
  if (cache_) cache_->EndGroup();
  group_holds_.clear();
}

// Routing, traced through the code. Kind 3 with Deliver and a known device goes to the owner and
// to the debug subscribers. Kind 3 with Deliver and an unknown device goes to the debug
// subscribers only. Any other record of a known device goes to the debug subscribers, and also to
// its owner when that owner is in command mode. Anything else is dropped.
void TDelivery::DeviceData(std::int32_t kind, const device::TK2Message& record) {
  const std::shared_ptr<device::TDevice> device = FindDevice(record.DeviceText);
  const bool for_owner = kind == kKindDataPacket && record.Deliver;
  if (for_owner && device) DeliverToOwner(kind, record, *device);
  // Traces of unknown devices are dropped; the owner's data goes to the
  // debug subscribers whatever became of the device.
  if (for_owner || device) {
    subscribers::TSubscribers& all = registry_.Subscribers();
    for (int i = 0; i < all.Count(); ++i) {
      TSubscriber& s = all.Items(i);
      if (s.Mode() == subscribers::smDebug) SendTrace(s, kind, record);
    }
  }
  // A command-mode owner also gets the traces of its own device; data already delivered to it is
  // not traced to it again.
  if (!for_owner && device) {
    TSubscriber* owner = DeviceOwner(registry_, *device);
    if (owner && owner->Mode() == subscribers::smCommand) SendTrace(*owner, kind, record);
  }
}

// kStateLineError is logged only; any other code (DeviceState passes only kStateLineFailed) is
// logged and then reported to the line's owner.
void TDelivery::LineTrouble(std::uint16_t code, const device::TStateDeviceMessage& record) {
  if (code == device::kStateLineError) {
    const std::string device = record.DeviceText.empty() ? std::string() : " , device " + record.DeviceText;
    log_.Write(std::string(kLineErrorEntry) + record.Subject + device + " ) : " + record.Text);
    return;
  }
  log_.Write(std::string(kLineStoppedEntry) + record.Subject + " ) : " + record.Text);
  std::int32_t line_id = 0;
  try {
    // std::stoi throws for a Subject that is not a number; the stop is then only logged.
    line_id = std::stoi(record.Subject);
  } catch (const std::exception&) {
    return;
  }
  // Both the line and its owner must still exist, otherwise only the log entry remains.
  const std::shared_ptr<device::TLine> line = session_ ? session_->Lines().FindItemID(line_id) : nullptr;
  TSubscriber* owner = line ? LineOwner(registry_, line->ID) : nullptr;
  if (!owner) return;
  auto call = NewCall(owner->MethodState);
  call->AddItem(kNotifyLineFailed);
  call->AddItem(line_id);
  call->AddItem(record.Text);
  Send(*owner, std::move(call));
}

// A device record names its device in Subject, a sub-device record in DeviceText; any other kind,
// or a null record, leaves no device.
void TDelivery::DeviceState(std::uint16_t state, const device::TStateDeviceMessage* record) {
  const std::int32_t code = state;
  if (state == device::kStateLineError || state == device::kStateLineFailed) {
    if (record) LineTrouble(state, *record);
    return;
  }
  std::shared_ptr<device::TDevice> device;
  if (record) {
    if (record->Kind == device::kStateKindDevice) device = FindDevice(record->Subject);
    if (record->Kind == device::kStateKindSubDevice) device = FindDevice(record->DeviceText);
  }
  // record cannot be null here, because device is set only from it.
  if (device && record->Kind == device::kStateKindDevice) {
    if (code == kStateDisconnected) log_.Write(std::string(kDeviceOffEntry) + record->Subject);
    if (code == kStateConnected) log_.Write(std::string(kDeviceOnEntry) + record->Subject);
  }

  // An auto-added device is announced to every subscriber even when it is not found, with two
  // empty strings in place of the line ID and the ID text.
  if (code == kStateDeviceAutoAdded) {
    subscribers::TSubscribers& all = registry_.Subscribers();
    for (int i = 0; i < all.Count(); ++i) {
      TSubscriber& s = all.Items(i);
      auto call = NewCall(s.MethodState);
      call->AddItem(code);
      if (device) {
        AddDeviceParams(*call, *device, true);
      } else {
        call->AddItem("");
        call->AddItem("");
      }
      Send(s, std::move(call));
    }
    return;
  }

  // Every other code goes only to the device's owner, and only when both can be found.
  if (!device) return;
  TSubscriber* owner = DeviceOwner(registry_, *device);
  if (!owner) return;
  auto call = NewCall(owner->MethodState);
  call->AddItem(code);
  // Sub-device form: line ID and ID text without the address, then the sub-device's Subject, its
  // type and its value.
  if (record->Kind == device::kStateKindSubDevice) {
    AddDeviceParams(*call, *device, false);
    call->AddItem(record->Subject);
    call->AddItem(static_cast<std::int32_t>(record->DeviceType));
    call->AddItem(static_cast<std::int32_t>(record->Value));
  } else {
    // Host and port are added only for kStateDeviceIdChanged.
    AddDeviceParams(*call, *device, code == kStateDeviceIdChanged);
  }
  Send(*owner, std::move(call));
}

// When the notice brings no owner text, the current owner's display text is used instead, except
// for 14 (device added), where an empty owner text is sent as it is.
void TDelivery::NotifyDevice(std::int32_t code, const device::TStateDeviceMessage& notice) {
  const std::shared_ptr<device::TDevice> device = FindDevice(notice.Subject);
  if (!device) return;
  std::string owner_text = notice.Owner;
  if (owner_text.empty() && code != kNotifyDeviceAdded) {
    if (const TSubscriber* owner = DeviceOwner(registry_, *device)) owner_text = owner->DisplayText();
  }
  subscribers::TSubscribers& all = registry_.Subscribers();
  for (int i = 0; i < all.Count(); ++i) {
    TSubscriber& s = all.Items(i);
    auto call = NewCall(s.MethodState);
    call->AddItem(code);
    AddDeviceParams(*call, *device, true);
    call->AddItem(owner_text);
    Send(s, std::move(call));
  }
}

void TDelivery::ResendCache(const device::TStateDeviceMessage& notice) {
  if (!cache_) return;
  const std::shared_ptr<device::TDevice> device = FindDevice(notice.Subject);
  if (!device) return;
  TSubscriber* owner = DeviceOwner(registry_, *device);
  if (!owner) return;
  // Read first, re-keyed afterwards: a re-key moves the row within the
  // index, and a scan still open might meet it again.
  std::vector<TMessageCache::Row> rows;
  // When ForEachRow returns false, nothing is sent or re-keyed.
  if (!cache_->ForEachRow(device->IdText(), [&](const TMessageCache::Row& row) { rows.push_back(row); })) return;
  for (const TMessageCache::Row& row : rows) {
    auto call = NewCall(owner->MethodData);
    call->AddItem(row.IDDevice);
    call->AddItem(row.Data);
    Send(*owner, std::move(call));
    // Each row takes the key of the call just queued for it, so the acceptance of that call, not
    // of the call that first carried the row, is what later matches it.
    cache_->Rekey(row.IDTransaction, owner->CallbackClient().LastGuid());
  }
}

// The release names the registration endpoint (ConnectionIP and ConnectionPort), not the callback
// endpoint the failed call went to.
void TDelivery::PostRelease(const TSubscriber& subscriber) {
  window_.Post(WM_RELEASE_SUBSCRIBER, std::make_unique<TClientRecInfo>(subscriber.ConnectionIP, subscriber.ConnectionPort));
}

}  // namespace kavor2::service
