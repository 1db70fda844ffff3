// The send path: the builders of the frames this system queues, the
// scheduler over the fifteen send queues, data assembly with its numbering
// and retransmission, the build of a finished packet and the trace of each
// packet handed to the line.
#include <string>
#include <utility>

#include "device/byte_writer.h"
#include "device/k2_cipher.h"
#include "device/k2_engine.h"
#include "device/key_exchange.h"
#include "platform/text.h"

namespace kavor2::device {
namespace {

// Each trace text is kept as a UTF-8 literal and passed through Cp at the point of use, so traces
// reach PostData already converted by platform::Utf8ToCp1251.
constexpr std::string_view kTraceStatusWord = "- > пакет \"слово состояния\"";
constexpr std::string_view kTraceProfileRequest = "- > запрос профиля";
constexpr std::string_view kTraceProfile = "- > профиль";
constexpr std::string_view kTraceSubscriberPlain = "- > данные об абоненте (cервисный нешифрованный поток) ";
constexpr std::string_view kTraceSubscriberData = "- > данные об абоненте ";
constexpr std::string_view kTracePlainNak = "- > отрицательная нешифрованная квитанция ";
constexpr std::string_view kTracePlainAck = "- > положительная нешифрованная квитанция ";
constexpr std::string_view kTraceNak = "- > отрицательная квитанция ";
constexpr std::string_view kTraceAck = "- > положительная квитанция ";
constexpr std::string_view kTraceOnService = "на сервисный пакет";
constexpr std::string_view kTraceOnData = "на пакет даных";
constexpr std::string_view kTraceDataHead = "-> команда (";
constexpr std::string_view kTraceResync = "- > повторная синхронизация pNum";
constexpr std::string_view kTraceTimeoutResend = "- > повтор по таймауту ";
constexpr std::string_view kTraceSentFrame = " - > ";
constexpr std::string_view kTraceLogicalDisconnect = "- > разрыв логического соединения с прибором";

// BuildPacket encrypts under TxWorkKey and advances TxWorkCounter only when both of these bits are
// set.
constexpr TK2PacketFlags kWorkingKeyFlags = pfEncrypted | pfWorkingKey;

std::string Cp(std::string_view utf8) { return platform::Utf8ToCp1251(utf8); }

std::string ReceiptTrace(std::string_view head, std::uint8_t receipt_type) {
  // The suffix follows the receipt type: DataReceipt takes kTraceOnData, and every other type
  // takes kTraceOnService.
  return Cp(head) + Cp(receipt_type == DataReceipt ? kTraceOnData : kTraceOnService);
}

bool IsReceiptQueue(std::size_t index) {
  // Messages in these three queues carry the PNum of the packet they answer. ScheduleNext hands
  // that PNum to BuildPacket, so a receipt never uses a fresh service number.
  return index == sqPlainReceipt || index == sqServiceReceipt || index == sqDataReceipt;
}

}  // namespace

// ---- Builders --------------------------------------------------------------------------

bool TK2Engine::QueueStatusWord() {
  // The status word goes to its own queue so that ScheduleNext can record its number in StatusPNum
  // and resend it under that number when lvRepeat is set.
  return Enqueue(NewServiceMessage(kWorkingKeyFlags | pfSync | pfAckRequest, StatusWordFrame(s_.Profile),
                                   Cp(kTraceStatusWord)),
                 sqStatusWord);
}

bool TK2Engine::QueueProfileRequest() {
  // The profile request and the profile share sqProfile, which ScheduleNext does not serve before
  // the link is connected.
  return Enqueue(NewServiceMessage(kWorkingKeyFlags | pfSync, CommandFrame(cmdProfileRequest), Cp(kTraceProfileRequest)),
                 sqProfile);
}

bool TK2Engine::QueueProfile() {
  return Enqueue(NewServiceMessage(kWorkingKeyFlags | pfSync, ProfileFrame(), Cp(kTraceProfile)), sqProfile);
}

bool TK2Engine::QueueSubscriberData(std::uint16_t subscriber, bool plain_stream) {
  if (plain_stream) {
    // Without pfEncrypted, BuildPacket appends the payload as it is and uses no key counter.
    // PostSentTrace reports sqPlainService packets as data.
    return Enqueue(NewServiceMessage(pfResync | pfSync | pfAckRequest, SubscriberDataFrame(subscriber),
                                     Cp(kTraceSubscriberPlain)),
                   sqPlainService);
  }
  TK2MessagePtr message = NewServiceMessage(kWorkingKeyFlags | pfResync | pfSync | pfAckRequest,
                                            SubscriberDataFrame(subscriber), Cp(kTraceSubscriberData));
  // On sqData this message is one frame among the client's. AssembleData copies only its Data into
  // a packet that gets its own flags.
  message->DType = DataPackage;
  return Enqueue(std::move(message), sqData);
}

bool TK2Engine::PlainReceipt(std::uint8_t code, std::uint8_t pnum, std::uint8_t acknowledged_dtype) {
  // A data package is answered by a DataReceipt, and any other value gets a ServiceReceipt.
  // Receipt, by contrast, refuses unknown types.
  const std::uint8_t type = acknowledged_dtype == DataPackage ? DataReceipt : ServiceReceipt;
  // Flags of 0 plus the address bits from NewServiceMessage mean the receipt is sent in the clear,
  // with key counter 0.
  TK2MessagePtr message = NewServiceMessage(0, ReceiptPayload(code),
                                            ReceiptTrace(code != kReceiptPositive ? kTracePlainNak : kTracePlainAck, type));
  message->DType = type;
  message->PNum = pnum;
  return Enqueue(std::move(message), sqPlainReceipt);
}

bool TK2Engine::Receipt(std::uint8_t code, std::uint8_t dtype, std::uint8_t pnum,
                        const std::shared_ptr<void>& hold) {
  std::uint8_t type = 0;
  std::size_t queue = 0;
  // An unknown dtype queues nothing and returns false.
  if (dtype == ServicePackage) {
    type = ServiceReceipt;
    queue = sqServiceReceipt;
  } else if (dtype == DataPackage) {
    type = DataReceipt;
    queue = sqDataReceipt;
  } else {
    return false;
  }
  TK2MessagePtr message = NewServiceMessage(kWorkingKeyFlags | pfSync, ReceiptPayload(code),
                                            ReceiptTrace(code != kReceiptPositive ? kTraceNak : kTraceAck, type));
  message->DType = type;
  message->PNum = pnum;
  // While the caller keeps hold alive, DataReceiptHeld is true and ScheduleNext sends nothing from
  // sqDataReceipt.
  message->AwaitCommit = hold;
  return Enqueue(std::move(message), queue);
}

bool TK2Engine::DataReceiptHeld() const {
  const auto front = send_queues_[sqDataReceipt].TryPeekFront();
  // Only the front receipt is checked. An empty AwaitCommit counts as expired, so a receipt
  // without a hold is never held back.
  return front && !front->AwaitCommit.expired();
}

bool TK2Engine::QueueLogicalDisconnect(const TEngineSettings& settings) {
  // Nothing is queued before the link is connected.
  if (!s_.Connected) return false;
  // The disconnect is queued inside a call built from these settings, with time 0, as the entry
  // points do.
  TCall call{0, settings, {}};
  TCallScope scope(*this, call);
  return Enqueue(NewServiceMessage(pfEncrypted | pfWorkingKey | pfSync, CommandFrame(cmdLogicalDisconnect),
                                   Cp(kTraceLogicalDisconnect)),
                 sqService);
}

bool TK2Engine::Enqueue(TK2MessagePtr message, std::size_t index) {
  const bool queued = send_queues_[index].PushBack(std::move(message));
  // Queued is marked only for a successful push made inside a call.
  if (queued && call_ != nullptr) Out().Queued = true;
  return queued;
}

TK2PacketFlags TK2Engine::AddressFlags() const {
  TK2PacketFlags flags = 0;
  // BuildPacket checks these bits against the settings again, so an address switched off after
  // queueing is not sent.
  if (Settings().SenderOnWire) flags |= pfSenderAddress;
  if (Settings().ReceiverOnWire) flags |= pfReceiverAddress;
  return flags;
}

TK2MessagePtr TK2Engine::NewServiceMessage(TK2PacketFlags flags, Bytes payload, std::string trace_text) const {
  auto message = std::make_shared<TK2Message>();
  message->DType = ServicePackage;
  // Callers pass only protocol bits; the address bits are added here for every service message.
  message->Flags = flags | AddressFlags();
  message->Data = std::move(payload);
  message->TraceText = std::move(trace_text);
  return message;
}

// ---- Scheduler ---------------------------------------------------------------------------

void TK2Engine::ScheduleNext() {
  // The trace reads LastSentQueue before the stamp resets it to kNoSendQueue. In the other order,
  // every data packet would be traced whole as non-data.
  PostSentTrace();
  StampPreviousPacket();

  std::size_t index = 0;
  while (index < kSendQueueCount && send_queues_[index].IsEmpty()) ++index;
  // With every queue empty, nothing is sent.
  if (index == kSendQueueCount) return;

  // Only the lowest waiting queue is looked at in this call. A receipt that
  // waits for its frames' commit holds back what follows it: the device
  // learns of nothing out of order, and the wait is a host's pass.
  if (index == sqDataReceipt && DataReceiptHeld()) return;
  TK2MessagePtr message;
  std::optional<std::uint8_t> pnum;
  if (index == sqProfile || index == sqStatusWord) {
    // Before connection this returns without trying any higher queue, so a waiting profile or
    // status word blocks all later queues.
    if (!s_.Connected) return;
    message = send_queues_[index].TryPopFront();
  } else if (index == sqData) {
    // AssembleData returns null when data is not allowed or not yet due; pnum is set only for a
    // resend.
    message = AssembleData(pnum);
  } else {
    message = send_queues_[index].TryPopFront();
  }
  if (!message) return;

  // The copy is taken before BuildPacket encrypts and replaces Data, so the trace holds the plain
  // payload.
  auto copy = std::make_unique<TK2Message>();
  copy->CopyFrom(*message);
  if (index == sqWorkingKeyAssignment) MaskAssignmentKey(copy->Data);
  if (IsReceiptQueue(index)) {
    // A repeated status word reuses StatusPNum, so the device sees the same number again.
    pnum = message->PNum;
  } else if (index == sqStatusWord && (s_.LiveState & lvRepeat)) {
    pnum = s_.StatusPNum;
  }

  if (!BuildPacket(*message, pnum)) {
    // Too long for the length byte (a client's service submission): it is
    // dropped before it takes a number or a key counter.
    if (index == sqData) in_flight_frames_.clear();
    return;
  }
  // These record the number BuildPacket gave, for later repeats and resends.
  if (index == sqStatusWord) s_.StatusPNum = message->PNum;
  if (index == sqData) s_.DataInFlightPNum = message->PNum;
  // The copy takes the built packet's wire PNum, counter and flags, while its Data stays plain.
  copy->PNum = message->PNum;
  copy->KeyCounter = message->KeyCounter;
  copy->Flags = message->Flags;
  last_sent_copy_ = std::move(copy);
  if (index == sqStatusWord && (s_.LiveState & lvRepeat)) ++Out().Traffic.Retransmissions;
  ++Out().Traffic.PacketsOut;
  Out().Wire = std::move(message);
  // The remembered queue makes the next ScheduleNext stamp and trace this packet, and makes
  // NextDue report work at once.
  s_.LastSentQueue = static_cast<std::uint8_t>(index);
}

void TK2Engine::StampPreviousPacket() {
  // The stamp falls in the next call with a free line, when the packet has left, not when it was
  // built.
  switch (s_.LastSentQueue) {
    case sqMasterCounterRequest:
    case sqWorkingKeyAssignment:
      s_.KeyRequestTime = Now();
      break;
    case sqStatusWord:
      s_.LastLiveTime = Now();
      s_.LiveState |= lvSent;
      break;
    case sqData:
      s_.DataSentTime = Now();
      break;
    default:
      break;
  }
  // The reset makes sure each packet is stamped only once.
  s_.LastSentQueue = kNoSendQueue;
}

void TK2Engine::PostSentTrace() {
  if (!last_sent_copy_) return;
  // Moving the copy out means each sent packet is traced only once.
  TK2MessagePtr copy(std::move(last_sent_copy_));
  // Non-data packets are posted whole.
  if (s_.LastSentQueue != sqData) {
    // Plain service packets carry client service data: reported as data.
    const std::int32_t kind = s_.LastSentQueue == sqPlainService ? std::int32_t{DataPackage} : copy->DType;
    PostData(kind, std::move(copy));
    return;
  }
  const std::vector<ByteView> frames = SplitFrames(copy->Data);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto frame = std::make_shared<TK2Message>();
    frame->DType = copy->DType;
    frame->Flags = copy->Flags;
    frame->KeyCounter = copy->KeyCounter;
    // Frame i carries PNum + i, wrapping in 8 bits: for PNum 254 with three frames the numbers are
    // 254, 255 and 0.
    frame->PNum = static_cast<std::uint8_t>(copy->PNum + i);
    frame->Data.assign(frames[i].begin(), frames[i].end());
    frame->TraceText = Cp(kTraceSentFrame);
    if (frames.size() > 1) frame->TraceText += "[ " + std::to_string(i) + " ] ";
    PostData(DataPackage, std::move(frame));
  }
}

// ---- Data assembly -----------------------------------------------------------------------

bool TK2Engine::InFlightFramesAtFront() const {
  if (in_flight_frames_.empty()) return false;
  for (std::size_t i = 0; i < in_flight_frames_.size(); ++i) {
    // The comparison is by pointer, position by position. If a clear or a pop has changed the
    // front, the frames no longer count as in flight.
    if (send_queues_[sqData].Item(i) != in_flight_frames_[i]) return false;
  }
  return true;
}

TK2MessagePtr TK2Engine::AssembleData(std::optional<std::uint8_t>& pnum) {
  const bool in_flight = s_.DataSentTime != 0;
  // DataSentTime is set only once a data packet has left. It is due after CommandTimeOut or on
  // request.
  const bool due = (in_flight && MoreThanMilliseconds(s_.DataSentTime, Settings().CommandTimeOut)) || s_.ResendNow;
  if (!s_.Connected || (s_.Profile & kProfileDataAllowed) == 0) return nullptr;
  // A pending resync does not wait for the time-out.
  if (!s_.SendResync && in_flight && !due) return nullptr;

  // The budget is the encrypted payload limit for the current address settings.
  s_.DataBudget = static_cast<std::uint8_t>(MaxPayload(Settings().SenderOnWire, Settings().ReceiverOnWire, true));
  // A resend carries exactly the frames that were sent, under the same PNum;
  // it is encrypted anew because the device's key counter has moved on if
  // the first copy arrived.
  const bool resend = in_flight && InFlightFramesAtFront();
  if (!resend) {
    // A clear may have dropped the frames of the packet in flight.
    s_.DataSentTime = 0;
    in_flight_frames_.clear();
    // A zero value from the peer falls back to its default. The values in force change only for a
    // fresh packet and are never changed for a resend.
    if (s_.PeerParameter == 0) s_.PeerParameter = kDefaultPeerParameter;
    if (s_.PeerFramesPerPacket == 0) s_.PeerFramesPerPacket = kDefaultFramesPerPacket;
    s_.PeerParameterInForce = s_.PeerParameter;
    s_.FramesPerPacket = s_.PeerFramesPerPacket;
  }
  s_.ResendNow = false;

  auto message = std::make_shared<TK2Message>();
  if (resend) {
    // Resent for as long as the link lives: only ConnectTimeOut ends the
    // connection, and the client's data must not go with it. A time-out
    // resend comes once per CommandTimeOut; one the device asks for costs
    // it a packet of its own.
    ++Out().Traffic.Retransmissions;
    // The same frames are joined in the same order.
    for (const auto& frame : in_flight_frames_) AppendBytes(message->Data, frame->Data);
    s_.FramesInFlight = static_cast<std::int32_t>(in_flight_frames_.size());
    s_.BytesInFlight = static_cast<std::uint16_t>(message->Data.size());
  } else {
    const auto front = send_queues_[sqData].TryPeekFront();
    // The oversized frame alone is popped, and nothing is sent in this call.
    if (front && front->Data.size() > s_.DataBudget) {
      // No packet can ever carry it, and it would hold back every frame
      // behind it. The API refuses such data; this guards the other ways in.
      send_queues_[sqData].PopFrontIf(front.get());
      return nullptr;
    }
    s_.FramesInFlight = 0;
    s_.BytesInFlight = 0;
    // Frames are taken in order while they fit and the count stays below FramesPerPacket. For
    // example, with a budget of 100 and frames of 40, 50 and 30, the first two give 90; adding 30
    // would make 120, so the loop stops. The frames remain in the queue.
    for (std::size_t i = 0;; ++i) {
      const auto frame = send_queues_[sqData].Item(i);
      if (!frame || frame->Data.size() + message->Data.size() > s_.DataBudget) break;
      ++s_.FramesInFlight;
      s_.BytesInFlight = static_cast<std::uint16_t>(s_.BytesInFlight + frame->Data.size());
      AppendBytes(message->Data, frame->Data);
      in_flight_frames_.push_back(frame);
      if (s_.FramesInFlight >= s_.FramesPerPacket) break;
    }
    // This is reached only when the queue is empty, because the front frame was already checked
    // against the budget.
    if (in_flight_frames_.empty()) return nullptr;
  }

  message->TraceText = Cp(kTraceDataHead) + std::to_string(s_.FramesInFlight) + ")";
  if (resend) {
    s_.SendSync = true;
    // BuildPacket reuses the old number, and SendSync makes the resend carry pfSync.
    pnum = s_.DataInFlightPNum;
    message->TraceText = Cp(s_.SendResync ? kTraceResync : kTraceTimeoutResend);
  }
  message->DType = DataPackage;
  message->Flags = kWorkingKeyFlags | pfAckRequest | AddressFlags();
  // A resync also sets sync. Both flags are used once and then cleared.
  if (s_.SendResync) {
    message->Flags |= pfResync;
    s_.SendResync = false;
    s_.SendSync = true;
  }
  if (s_.SendSync) {
    message->Flags |= pfSync;
    s_.SendSync = false;
  }
  return message;
}

// ---- Build ----------------------------------------------------------------------------------

bool TK2Engine::BuildPacket(TK2Message& message, std::optional<std::uint8_t> pnum) {
  const bool encrypted = (message.Flags & pfEncrypted) != 0;
  const bool working = (message.Flags & pfWorkingKey) != 0;
  // An address counts only when both the message bit and the current setting allow it. The size is
  // checked before any number or counter is taken.
  const bool sender = (message.Flags & pfSenderAddress) && Settings().SenderOnWire;
  const bool receiver = (message.Flags & pfReceiverAddress) && Settings().ReceiverOnWire;
  if (message.Data.size() > MaxPayload(sender, receiver, encrypted)) return false;

  TK2Header header;
  header.DType = message.DType;
  header.Flags = TK2Header::WireFlags(message.Flags, Settings().SenderOnWire, Settings().ReceiverOnWire);
  header.SenderAddress = Settings().LineAddress;
  header.ReceiverAddress = Settings().Id;
  // An explicit pnum takes priority. Service packets take TxServicePNum and advance it. Data
  // packets take TxDataPNum without advancing it here. Other types keep the PNum stored in the
  // message.
  if (pnum) {
    header.PNum = *pnum;
  } else if (message.DType == ServicePackage) {
    header.PNum = s_.TxServicePNum++;
  } else if (message.DType == DataPackage) {
    header.PNum = s_.TxDataPNum;
  } else {
    header.PNum = message.PNum;
  }
  if (encrypted) header.KeyCounter = working ? s_.TxWorkCounter : s_.TxMasterCounter;
  Bytes packet = header.Build();
  if (encrypted) {
    // The key is set for each packet because working-key and master-key packets interleave.
    aes_.SetKey(working ? s_.TxWorkKey : s_.MasterKey);
    AppendEncryptedPayload(aes_, header, message.Data, packet);
    std::uint32_t& counter = working ? s_.TxWorkCounter : s_.TxMasterCounter;
    // For example, a header counter of 41 leaves 42 as the next counter.
    counter = header.KeyCounter + 1;
    // The last counter of a working key is never used: a new key is due.
    if (working && counter == kMaxKeyCounter) s_.KeyExchange = TKeyExchangeState::Start;
    // The plain payload is wiped once it has been encrypted into the packet.
    WipeBytes(message.Data);
  } else {
    AppendBytes(packet, message.Data);
  }
  TK2Header::FinishPacket(packet);
  // From here on the message holds the wire packet. Its Flags take the wire form, and the key
  // counter is 0 when the packet is unencrypted.
  message.Data = std::move(packet);
  message.PNum = header.PNum;
  message.Flags = header.Flags;
  message.KeyCounter = encrypted ? header.KeyCounter : 0;
  return true;
}

}  // namespace kavor2::device
