/*
 * Serves the line methods called by clients: listing the session's lines, adding an Ethernet or
 * serial line, and reading or changing a line's lock, type, port, speed and auto-add flag. Each
 * method looks the line up in the session by its ID, checks the caller's right to it in the
 * ownership registry, and then reads or sets the line's transport. Adding a line builds it in the
 * session first and configures and opens it. Only then does the line get an ownership entry for
 * the caller, a notice to the host window and its start. A failure before that removes the line
 * again through DeleteFromSession, so no half-made line stays. A call that carries only the
 * certificate and the line ID is a query; one more parameter makes it a change.
 */
#include "service/line_methods.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device/comm_error.h"
#include "platform/errors.h"
#include "service/ownership_checks.h"

namespace kavor2::service {
namespace {

// Parameter 0 is the caller's certificate. Parameter 1 is the line ID in most methods and the line
// type in AddLine, and parameter 2 is the value to set.
constexpr std::size_t kIdParam = 1;
constexpr std::size_t kTypeParam = 1;
constexpr std::size_t kValueParam = 2;
constexpr std::size_t kQueryCount = 2;  // certificate and ID: the value is read

constexpr std::string_view kEthernetType = "ETHERNET";
constexpr std::string_view kSerialType = "RS232";

// Ethernet form of AddLine.
constexpr std::size_t kEthLocalPort = 2;
constexpr std::size_t kEthAutoAdd = 3;
constexpr std::size_t kEthFixedDevicePort = 4;
constexpr std::size_t kEthDevicePort = 5;
constexpr std::size_t kEthBroadcastInterval = 6;
constexpr std::size_t kEthIdRequestInterval = 7;
constexpr std::size_t kEthSendViaBindings = 8;
constexpr std::size_t kEthAnswerTimeOut = 9;
constexpr std::size_t kEthLinkTime = 10;
constexpr std::size_t kEthShortCount = 6;
constexpr std::size_t kEthFullCount = 11;
// Each character stands over the parameter at that index: i for the integer local and device
// ports, b for the two flags. The dashes stand over the certificate and the type.
constexpr std::string_view kEthShortKinds = "--ibbi";
// This covers indices 6 to 10 of the full form: broadcast interval and ID request interval as
// integers, the send-via-bindings flag as a boolean, then the answer time-out and the link time as
// integers.
constexpr std::string_view kEthTimingKinds = "------iibii";

// Serial form of AddLine.
constexpr std::size_t kSerComPort = 2;
constexpr std::size_t kSerAutoAdd = 3;
constexpr std::size_t kSerSpeed = 4;
constexpr std::size_t kSerAnswerTimeOut = 5;
constexpr std::size_t kSerLinkTime = 6;
constexpr std::size_t kSerMinCount = 4;
constexpr std::string_view kSerShortKinds = "--ib";
// COM port numbers run from 0 to 255, which keeps the later cast to std::uint8_t exact.
constexpr std::int32_t kMaxComPort = 255;
constexpr std::int32_t kMaxSpeedOrdinal = 12;  // br115200, also the default

// Timing rules shared by both forms.
constexpr std::int32_t kMinLinkTimeS = 1;
constexpr std::int32_t kMaxLinkTimeS = 600;
// The answer time-out comes in units of 100 ms. For example, 25 units is 2500 ms and is taken when
// the link time is at least 3 s; 19 units is 1900 ms, below the 2000 ms minimum, and is ignored.
constexpr std::int64_t kAnswerUnitMs = 100;
constexpr std::int64_t kMinAnswerTimeOutMs = 2000;
constexpr std::int64_t kMsPerSecond = 1000;

// What a failed cast to a transport's class says; clients see it.
constexpr char kInvalidCastText[] = "Invalid class typecast";
constexpr char kRangeErrorText[] = "Range check error";

// Upper-cases the text so "ethernet" or "Rs232" match the type names. The cast to unsigned char
// keeps std::toupper defined for bytes above 127.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// Link time first, then the answer time-out, which may not exceed the link
// time then in force. Values outside the ranges leave the transport's.
void SetTiming(device::TCommunicationsAbstract& comm, std::optional<std::int32_t> answer_units,
               std::optional<std::int32_t> link_time_s) {
  // The link time goes first so that the answer check below compares against the new value. For
  // example, with link time 2 s and 30 units (3000 ms), the answer time-out exceeds 2000 ms and
  // the transport keeps its previous one.
  if (link_time_s && *link_time_s >= kMinLinkTimeS && *link_time_s <= kMaxLinkTimeS) {
    comm.SetConnectTimeOut(*link_time_s);
  }
  if (!answer_units) return;
  const std::int64_t answer_ms = static_cast<std::int64_t>(*answer_units) * kAnswerUnitMs;  // no overflow
  if (answer_ms >= kMinAnswerTimeOutMs && answer_ms <= static_cast<std::int64_t>(comm.ConnectTimeOut()) * kMsPerSecond) {
    comm.SetCommandTimeOut(static_cast<int>(answer_ms));
  }
}

}  // namespace

// params.at throws when the ID parameter is missing. The result is null when no line has that ID.
std::shared_ptr<device::TLine> TLineMethods::LineOf(const xmlrpc::TRpcParams& params) const {
  return session_.Lines().FindItemID(params.at(kIdParam).AsInteger());
}

// Finds the line's position in the snapshot from All() and deletes by that index. A line not found
// in the session is left alone.
void TLineMethods::DeleteFromSession(const device::TLine& line) {
  device::TLines& lines = session_.Lines();
  const std::vector<std::shared_ptr<device::TLine>> all = lines.All();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].get() == &line) {
      lines.DeleteLine(i);
      return;
    }
  }
}

// Builds a line-kind state record with the line ID as text and the owner's display text. The
// record's ownership passes to the host window along with the message code.
void TLineMethods::PostLineNotice(std::uint32_t msg, std::int32_t line_id, const std::string& owner) {
  device::TStateDeviceMessage notice;
  notice.Kind = device::kStateKindLine;
  notice.Subject = std::to_string(line_id);
  notice.Owner = owner;
  window_.Post(msg, std::make_unique<TStateRecord>(std::move(notice)));
}

// ---- Lines ------------------------------------------------------------------

void TLineMethods::Lines(const xmlrpc::TRpcParams&, xmlrpc::TRpcFunction& result) {
  // One struct per line: ID, Subscriber (empty when no one owns the line), Type, Port, Auto, and
  // ComSpeed only for a serial transport. Port is 0 when the line has neither transport.
  auto array = std::make_shared<xmlrpc::TRpcArray>();
  for (const std::shared_ptr<device::TLine>& line : session_.Lines().All()) {
    auto item = std::make_shared<xmlrpc::TRpcStruct>();
    const subscribers::TSubscriber* owner = LineOwner(registry_, line->ID);
    item->AddItem("ID", static_cast<std::int32_t>(line->ID));
    item->AddItem("Subscriber", owner ? owner->DisplayText() : std::string());
    const device::TUdpKavor* udp = line->UdpComm();
    const device::TComKavor* com = line->ComComm();
    item->AddItem("Type", std::string(line->LineType == device::ltSerial ? kSerialType : kEthernetType));
    std::int32_t port = 0;
    if (udp) port = udp->GetPort();
    if (com) port = com->ComPort();
    item->AddItem("Port", port);
    item->AddItem("Auto", line->AutoAddDevice.load());
    if (com) item->AddItem("ComSpeed", static_cast<std::int32_t>(com->ComPortSpeed()));
    array->AddItem(std::move(item));
  }
  result.AddItem(std::move(array));
}

// ---- AddLine ----------------------------------------------------------------

void TLineMethods::AddLine(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result, const TCaller& caller) {
  // Upper-casing makes the type match case-insensitively.
  const std::string type = Upper(params.at(kTypeParam).AsString());
  if (type == kEthernetType) {
    AddEthernetLine(params, result, caller);
  } else if (type == kSerialType) {
    AddSerialLine(params, result, caller);
  }
  // Any other type: nothing, an empty answer.
}

void TLineMethods::AddEthernetLine(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result,
                                   const TCaller& caller) {
  // Fewer than the device port: nothing could be made of the call.
  if (params.size() < kEthShortCount) {
    SetFault(result, kParametersCount);
    return;
  }
  // With exactly six parameters, CheckKinds writes its fault into the result. Other counts reach
  // the conversions below untested.
  if (params.size() == kEthShortCount && !CheckKinds(kEthShortKinds, params, result)) return;

  device::TLines& lines = session_.Lines();
  // A device port already used by another line is refused before any line exists, so nothing has
  // to be undone.
  if (lines.IsBroadcastPortUsed(params[kEthDevicePort].AsInteger())) {
    SetFault(result, kBroadcastPortExists);
    return;
  }
  const std::shared_ptr<device::TLine> line = lines.AddLine(device::ltEthernet);
  device::TUdpKavor& udp = *line->UdpComm();
  try {
    // Counts other than 6 and 11 test no kinds: a value of the wrong kind
    // fails here, and the line goes again so that no half-made line stays.
    udp.SetPort(params[kEthLocalPort].AsInteger());
    line->AutoAddDevice = params[kEthAutoAdd].AsBoolean();
    line->FixedDevicePort = params[kEthFixedDevicePort].AsBoolean();
    udp.SetDevicePort(params[kEthDevicePort].AsInteger());
  } catch (...) {
    // Rethrown after the removal, so the caller's exception handling still turns the error into
    // the fault.
    DeleteFromSession(*line);
    throw;
  }

  // Only the full eleven-parameter form sets the timing; counts from 7 to 10 ignore the extra
  // values. The kinds are tested into a scratch result, so the client sees kInvalidType whatever
  // CheckKinds would have written.
  if (params.size() == kEthFullCount) {
    xmlrpc::TRpcFunction kinds;
    if (!CheckKinds(kEthTimingKinds, params, kinds)) {
      DeleteFromSession(*line);
      SetFault(result, kInvalidType);
      return;
    }
    udp.SetBroadcastInterval(params[kEthBroadcastInterval].AsInteger());
    udp.SetIdRequestInterval(params[kEthIdRequestInterval].AsInteger());
    udp.SetSendViaListenSockets(params[kEthSendViaBindings].AsBoolean());
    SetTiming(udp, params[kEthAnswerTimeOut].AsInteger(), params[kEthLinkTime].AsInteger());
  }
  FinishAddLine(*line, result, caller);
}

void TLineMethods::AddSerialLine(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result,
                                 const TCaller& caller) {
  // COM port and AutoAddDevice are needed; the speed and the time-outs may
  // be left out from the end (speed 12, the transport's time-outs).
  if (params.size() < kSerMinCount) {
    SetFault(result, kParametersCount);
    return;
  }
  if (params.size() == kSerMinCount && !CheckKinds(kSerShortKinds, params, result)) return;

  // Everything is read before the line is made, so a value of the wrong
  // kind (fault 1001) leaves nothing behind.
  const std::int32_t com_port = params[kSerComPort].AsInteger();
  const bool auto_add = params[kSerAutoAdd].AsBoolean();
  std::int32_t speed = kMaxSpeedOrdinal;
  // A missing speed, or one outside 0 to 12, becomes 12; for example, 15 becomes 12. LinePortSpeed
  // answers such a value with a fault instead.
  if (params.size() > kSerSpeed) speed = params[kSerSpeed].AsInteger();
  if (speed < 0 || speed > kMaxSpeedOrdinal) speed = kMaxSpeedOrdinal;
  std::optional<std::int32_t> answer_units;
  std::optional<std::int32_t> link_time_s;
  if (params.size() > kSerAnswerTimeOut) answer_units = params[kSerAnswerTimeOut].AsInteger();
  if (params.size() > kSerLinkTime) link_time_s = params[kSerLinkTime].AsInteger();
  // Thrown only after every value has been read and before the line is made, so both kinds of
  // error leave the session unchanged.
  if (com_port < 0 || com_port > kMaxComPort) throw platform::RangeError(kRangeErrorText);

  const std::shared_ptr<device::TLine> line = session_.Lines().AddLine(device::ltSerial);
  device::TComKavor& com = *line->ComComm();
  com.SetComPort(static_cast<std::uint8_t>(com_port));
  line->AutoAddDevice = auto_add;
  com.SetComPortSpeed(speed);
  SetTiming(com, answer_units, link_time_s);
  FinishAddLine(*line, result, caller);
}

// The transport is opened first. If opening throws, the line is removed and the fault carries the
// exception text. Only an open line gets the caller's ownership entry, the WM_LINE_ADDED notice
// and its start, and then its new ID is the answer.
void TLineMethods::FinishAddLine(device::TLine& line, xmlrpc::TRpcFunction& result, const TCaller& caller) {
  try {
    line.Comm()->Open();
  } catch (const std::exception& e) {
    DeleteFromSession(line);
    SetFault(result, {kFaultNotFound, e.what()});
    return;
  }
  registry_.AddLineEntry(line.ID, caller.Certificate);
  PostLineNotice(WM_LINE_ADDED, line.ID, caller.Subscriber->DisplayText());
  session_.Lines().StartLine(line);
  result.AddItem(static_cast<std::int32_t>(line.ID));
}

// ---- LineLock, LineType, DeleteLine ------------------------------------------

void TLineMethods::LineLock(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result, const TCaller& caller) {
  const std::shared_ptr<device::TLine> line = LineOf(params);
  if (!line) {
    SetFault(result, kDeviceNotFound);
    return;
  }
  // Exactly two parameters is a query. Otherwise parameter 2 says lock (true) or unlock (false).
  const bool query = params.size() == kQueryCount;
  const bool lock = !query && params[kValueParam].AsBoolean();
  const TLockInfo state = LineLockState(registry_, caller.Certificate, line->ID);
  switch (state.State) {
    case lsUnlocked:
      if (query) {
        SetFault(result, kObjectUnlocked);
      } else if (lock) {
        registry_.AddLineEntry(line->ID, caller.Certificate);
        PostLineNotice(WM_LINE_LOCKED, line->ID, caller.Subscriber->DisplayText());
      } else {
        // Nothing to release; the others still hear that the line is free.
        registry_.ReleaseLines(caller.Certificate, line->ID);
        PostLineNotice(WM_LINE_UNLOCKED, line->ID, caller.Subscriber->DisplayText());
      }
      return;
    // A query or a repeated lock answers empty here, which tells the caller the line is theirs.
    case lsMine:
      // Removing the entry posts WM_LINE_UNLOCKED.
      if (!query && !lock) registry_.ReleaseLines(caller.Certificate, line->ID);
      return;
    case lsOther:
      SetFault(result, kLineLocked, state.Owner);
      return;
  }
}

void TLineMethods::LineType(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result, const TCaller& caller) {
  const std::shared_ptr<device::TLine> line = LineOf(params);
  if (!line) {
    SetFault(result, kDeviceNotFound);
    return;
  }
  if (!CheckLineAccess(result, registry_, caller.Certificate, line->ID)) return;
  // The line counts as Ethernet whenever it has a UDP transport, and as serial by its LineType
  // otherwise. Any other line gets the unknown-type fault.
  if (line->UdpComm()) {
    result.AddItem(std::string(kEthernetType));
  } else if (line->LineType == device::ltSerial) {
    result.AddItem(std::string(kSerialType));
  } else {
    SetFault(result, kUnknownType);
  }
}

void TLineMethods::DeleteLine(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result,
                              const TCaller& caller) {
  // Unlike the other methods, a missing line is reported here with its ID in the fault text.
  const std::int32_t id = params.at(kIdParam).AsInteger();
  const std::shared_ptr<device::TLine> line = session_.Lines().FindItemID(id);
  if (!line) {
    SetFault(result, kLineNotFoundId, std::to_string(id));
    return;
  }
  const TLockInfo state = LineLockState(registry_, caller.Certificate, line->ID);
  if (state.State == lsOther) {
    SetFault(result, kLockedByOther, LineDetail(id) + state.Owner);
    return;
  }
  std::string device_owner;
  // The line cannot go while any of its devices is held by someone else. The fault names that
  // device's owner after the line detail.
  if (!LineDevicesFree(registry_, caller.Certificate, line->ID, device_owner)) {
    SetFault(result, kDeviceLockedOnLine, LineDetail(id) + device_owner);
    return;
  }
  // The entries go before the line and its devices do.
  registry_.ReleaseLines(caller.Certificate, line->ID);
  registry_.RemoveLineDevices(line->ID);
  PostLineNotice(WM_LINE_DELETED, id, caller.Subscriber->DisplayText());
  DeleteFromSession(*line);
}

// ---- Line settings ------------------------------------------------------------

void TLineMethods::LinePort(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result, const TCaller& caller) {
  const std::shared_ptr<device::TLine> line = LineOf(params);
  if (!line) {
    SetFault(result, kLineNotFound);
    return;
  }
  if (!CheckLineAccess(result, registry_, caller.Certificate, line->ID)) return;
  device::TUdpKavor* udp = line->UdpComm();
  device::TComKavor* com = line->ComComm();
  if (params.size() == kQueryCount) {
    // An Ethernet line's UDP port, a serial line's COM port number; any
    // other transport fails as a failed cast does (fault 1001).
    if (com) {
      result.AddItem(static_cast<std::int32_t>(com->ComPort()));
      return;
    }
    if (!udp) throw platform::ConversionError(kInvalidCastText);
    result.AddItem(static_cast<std::int32_t>(udp->GetPort()));
    return;
  }
  // The set form needs an integer. A serial line then changes its COM port; an Ethernet line
  // rebinds its UDP port, and a thrown error becomes the fault.
  if (!params[kValueParam].IsInteger()) {
    SetFault(result, kInvalidType);
    return;
  }
  if (com) {
    SetComPort(*line, *com, params[kValueParam].AsInteger(), result);
    return;
  }
  if (!udp) {
    SetFault(result, {kFaultNotFound, kInvalidCastText});
    return;
  }
  try {
    udp->SetPort(params[kValueParam].AsInteger());
  } catch (const std::exception& e) {
    SetFault(result, {kFaultNotFound, e.what()});
  }
}

void TLineMethods::LinePortSpeed(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result,
                                 const TCaller& caller) {
  const std::shared_ptr<device::TLine> line = LineOf(params);
  if (!line) {
    SetFault(result, kLineNotFound);
    return;
  }
  if (!CheckLineAccess(result, registry_, caller.Certificate, line->ID)) return;
  device::TComKavor* com = line->ComComm();
  if (!com) {
    SetFault(result, kInvalidLineType);
    return;
  }
  if (params.size() == kQueryCount) {
    result.AddItem(static_cast<std::int32_t>(com->ComPortSpeed()));
    return;
  }
  if (!params[kValueParam].IsInteger()) {
    SetFault(result, kInvalidType);
    return;
  }
  const std::int32_t speed = params[kValueParam].AsInteger();
  // Out of range here is a fault and not a default; for example, 13 answers "Range check error".
  if (speed < 0 || speed > kMaxSpeedOrdinal) {
    SetFault(result, {kFaultNotFound, kRangeErrorText});
    return;
  }
  // Applied to the open port at once, between two bus transactions.
  com->SetComPortSpeed(speed);
}

void TLineMethods::SetComPort(device::TLine& line, device::TComKavor& com, std::int32_t port,
                              xmlrpc::TRpcFunction& result) {
  // The same 0 to 255 range as in AddSerialLine. Asking for the current port changes nothing.
  if (port < 0 || port > kMaxComPort) {
    SetFault(result, {kFaultNotFound, kRangeErrorText});
    return;
  }
  if (port == com.ComPort()) return;
  // The port is changed between two bus transactions: closed, renamed and
  // opened again. When the new one cannot be opened the line goes back to
  // the port it had, so that its bus is still polled.
  std::lock_guard lock(line.LineLock());
  const std::uint8_t previous = com.ComPort();
  // Recorded so that a port that was closed before the call is not reopened on failure. It gets
  // its old number back and stays closed.
  const bool was_open = com.IsOpen();
  com.Close();
  com.SetComPort(static_cast<std::uint8_t>(port));
  try {
    com.Open();
  } catch (const std::exception& e) {
    // The fault is set before the rollback, so the client learns of the new port's error even when
    // the old port reopens.
    SetFault(result, {kFaultNotFound, e.what()});
    com.SetComPort(previous);
    if (!was_open) return;
    try {
      com.Open();
    } catch (const std::exception&) {
      // The old port has gone meanwhile: the line stays closed on it, and
      // the client has its fault already.
    }
  }
}

void TLineMethods::LineAutoAdd(const xmlrpc::TRpcParams& params, xmlrpc::TRpcFunction& result,
                               const TCaller& caller) {
  const std::shared_ptr<device::TLine> line = LineOf(params);
  if (!line) {
    SetFault(result, kLineNotFound);
    return;
  }
  if (!CheckLineAccess(result, registry_, caller.Certificate, line->ID)) return;
  if (params.size() == kQueryCount) {
    result.AddItem(line->AutoAddDevice.load());
    return;
  }
  // The set form needs a boolean. Any other kind answers kInvalidType and leaves the flag as it
  // was.
  if (!params[kValueParam].IsBoolean()) {
    SetFault(result, kInvalidType);
    return;
  }
  line->AutoAddDevice = params[kValueParam].AsBoolean();
  line->WakeThreads();  // an idle bus starts its search at once
}

}  // namespace kavor2::service
