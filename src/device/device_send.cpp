// The send path: the builders of the frames this system queues, the
// scheduler over the fifteen send queues, data assembly with its numbering
// and retransmission, the build of a finished packet and the trace of each
// packet handed to the line.
#include <string>
#include <utility>

#include "device/byte_writer.h"
#include "device/device.h"
#include "device/k2_cipher.h"
#include "device/key_exchange.h"
#include "platform/text.h"

namespace kavor2::device {
namespace {

// Trace texts are kept in UTF-8 and converted by Cp when a message is built.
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

constexpr TK2PacketFlags kWorkingKeyFlags = pfEncrypted | pfWorkingKey;

std::string Cp(std::string_view utf8) { return platform::Utf8ToCp1251(utf8); }

// This joins a receipt's head text with what it answers: the data text for DataReceipt, the
// service text for any other type.
std::string ReceiptTrace(std::string_view head, std::uint8_t receipt_type) {
  return Cp(head) + Cp(receipt_type == DataReceipt ? kTraceOnData : kTraceOnService);
}

// Packets from these three queues keep the PNum of the packet they answer, through
// Header.PNumOverride in ScheduleNext.
bool IsReceiptQueue(std::size_t index) {
  return index == sqPlainReceipt || index == sqServiceReceipt || index == sqDataReceipt;
}

}  // namespace

// ---- Builders --------------------------------------------------------------------------

bool TDevice::QueueStatusWord() {
  std::lock_guard engine(EngineLock);
  // The status word carries sync and asks for a receipt. ScheduleNext may send it again under
  // StatusPNum.
  return Enqueue(NewServiceMessage(kWorkingKeyFlags | pfSync | pfAckRequest, StatusWordFrame(ProfileByte()),
                                   Cp(kTraceStatusWord)),
                 sqStatusWord);
}

bool TDevice::QueueProfileRequest() {
  return Enqueue(NewServiceMessage(kWorkingKeyFlags | pfSync, CommandFrame(cmdProfileRequest), Cp(kTraceProfileRequest)),
                 sqProfile);
}

bool TDevice::QueueProfile() {
  return Enqueue(NewServiceMessage(kWorkingKeyFlags | pfSync, ProfileFrame(), Cp(kTraceProfile)), sqProfile);
}

bool TDevice::QueueSubscriberData(std::uint16_t subscriber, bool plain_stream) {
  if (plain_stream) {
    // A plain-stream request is answered unencrypted on sqPlainService. Otherwise the answer is
    // typed DataPackage and queued on sqData, so AssembleData numbers it and sends it with the
    // client's frames.
    return Enqueue(NewServiceMessage(pfResync | pfSync | pfAckRequest, SubscriberDataFrame(subscriber),
                                     Cp(kTraceSubscriberPlain)),
                   sqPlainService);
  }
  TK2MessagePtr message = NewServiceMessage(kWorkingKeyFlags | pfResync | pfSync | pfAckRequest,
                                            SubscriberDataFrame(subscriber), Cp(kTraceSubscriberData));
  message->DType = DataPackage;
  return Enqueue(std::move(message), sqData);
}

bool TDevice::PlainReceipt(std::uint8_t code, std::uint8_t pnum, std::uint8_t acknowledged_dtype) {
  // The receipt type follows the acknowledged type: DataReceipt for DataPackage, ServiceReceipt
  // for anything else. Zero flags mean no encryption and no addresses, and the PNum is the
  // caller's.
  const std::uint8_t type = acknowledged_dtype == DataPackage ? DataReceipt : ServiceReceipt;
  TK2MessagePtr message = NewServiceMessage(0, ReceiptPayload(code),
                                            ReceiptTrace(code != kReceiptPositive ? kTracePlainNak : kTracePlainAck, type));
  message->DType = type;
  message->PNum = pnum;
  return Enqueue(std::move(message), sqPlainReceipt);
}

bool TDevice::Receipt(std::uint8_t code) {
  std::lock_guard engine(EngineLock);
  // This answers the packet whose header was read last, taking its type and PNum from Header. A
  // caller may set Header.PNum first to name another packet. Any other DType gets no receipt and
  // returns false.
  std::uint8_t type = 0;
  std::size_t queue = 0;
  if (Header.DType == ServicePackage) {
    type = ServiceReceipt;
    queue = sqServiceReceipt;
  } else if (Header.DType == DataPackage) {
    type = DataReceipt;
    queue = sqDataReceipt;
  } else {
    return false;
  }
  TK2MessagePtr message = NewServiceMessage(kWorkingKeyFlags | pfSync, ReceiptPayload(code),
                                            ReceiptTrace(code != kReceiptPositive ? kTraceNak : kTraceAck, type));
  message->DType = type;
  message->PNum = Header.PNum;
  return Enqueue(std::move(message), queue);
}

// ---- Scheduler ---------------------------------------------------------------------------

void TDevice::ScheduleNext() {
  std::lock_guard engine(EngineLock);
  // The previous packet is finished first. PostSentTrace reads LastSentQueue before
  // StampPreviousPacket resets it, so these two calls must stay in this order.
  PostSentTrace();
  StampPreviousPacket();

  std::size_t index = 0;
  while (index < kSendQueueCount && SendQueues[index].IsEmpty()) ++index;
  if (index == kSendQueueCount) return;

  // Only the lowest waiting queue is looked at in this call.
  TK2MessagePtr message;
  if (index == sqProfile || index == sqStatusWord) {
    // While not connected, profile and status-word packets wait. Because only this queue is
    // examined, they also hold back every higher queue.
    if (!Connected) return;
    message = SendQueues[index].TryPopFront();
  } else if (index == sqData) {
    // The data queue is not popped here. AssembleData builds a packet from its front frames, and
    // those frames stay queued until a receipt removes them.
    message = AssembleData();
  } else {
    message = SendQueues[index].TryPopFront();
  }
  if (!message) return;

  // The copy keeps the plain payload for the trace. For a key assignment, the key in the copy is
  // masked.
  auto copy = std::make_unique<TK2Message>();
  copy->CopyFrom(*message);
  if (index == sqWorkingKeyAssignment) MaskAssignmentKey(copy->Data);
  if (IsReceiptQueue(index)) {
    // A receipt reuses the answered packet's PNum. A repeated status word reuses StatusPNum, so
    // the device sees the same packet again.
    Header.PNumOverride = message->PNum;
  } else if (index == sqStatusWord && (LiveState & lvRepeat)) {
    Header.PNumOverride = StatusPNum;
  }

  if (!BuildPacket(*message)) {
    // Too long for the length byte (a client's service submission): it is
    // dropped before it takes a number or a key counter.
    Header.PNumOverride = TK2Header::kNoPNumOverride;
    // The override is reset so it cannot apply to the next packet. Frames taken for data are let
    // go, so the next assembly starts afresh.
    if (index == sqData) in_flight_frames_.clear();
    return;
  }
  // The numbers that BuildPacket assigned are kept: StatusPNum for a later repeat, and
  // DataInFlightPNum for matching data receipts and resends.
  if (index == sqStatusWord) StatusPNum = message->PNum;
  if (index == sqData) DataInFlightPNum = message->PNum;
  copy->PNum = message->PNum;
  copy->KeyCounter = message->KeyCounter;
  copy->Flags = message->Flags;
  // The next ScheduleNext call posts this copy as the trace, and uses LastSentQueue to choose
  // which time stamp to set.
  LastSentCopy = std::move(copy);
  if (index == sqStatusWord && (LiveState & lvRepeat)) CountTraffic(&TTrafficCounters::Retransmissions);
  // PacketsOut counts only packets that the wire queue accepted.
  if (PushWire(std::move(message))) TTrafficCounters::Bump(Counters.PacketsOut);
  LastSentQueue = static_cast<std::uint8_t>(index);
}

void TDevice::StampPreviousPacket() {
  // This stamps the packet handed over in the previous call, with the time of the following call.
  // Key requests set KeyRequestTime, a status word sets LastLiveTime and lvSent, and data starts
  // the resend timer DataSentTime.
  switch (LastSentQueue) {
    case sqMasterCounterRequest:
    case sqWorkingKeyAssignment:
      KeyRequestTime = CounterNow();
      break;
    case sqStatusWord:
      LastLiveTime = CounterNow();
      LiveState |= lvSent;
      break;
    case sqData:
      DataSentTime = CounterNow();
      break;
    default:
      break;
  }
  // The reset means that a call which sends nothing stamps nothing on the call after it.
  LastSentQueue = kNoSendQueue;
}

void TDevice::PostSentTrace() {
  if (!LastSentCopy) return;
  TK2MessagePtr copy(std::move(LastSentCopy));
  if (LastSentQueue != sqData) {
    // Plain service packets carry client service data: reported as data.
    const std::int32_t kind = LastSentQueue == sqPlainService ? std::int32_t{DataPackage} : copy->DType;
    PostDeviceData(kind, std::move(copy));
    return;
  }
  // A data packet is posted frame by frame, with numbers counted on from its PNum. For example,
  // PNum 254 with three frames gives 254, 255, then 0 after the uint8 wrap.
  const std::vector<ByteView> frames = SplitFrames(copy->Data);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto frame = std::make_shared<TK2Message>();
    frame->DType = copy->DType;
    frame->Flags = copy->Flags;
    frame->KeyCounter = copy->KeyCounter;
    frame->PNum = static_cast<std::uint8_t>(copy->PNum + i);
    frame->Data.assign(frames[i].begin(), frames[i].end());
    frame->TraceText = Cp(kTraceSentFrame);
    if (frames.size() > 1) frame->TraceText += "[ " + std::to_string(i) + " ] ";
    PostDeviceData(DataPackage, std::move(frame));
  }
}

// ---- Data assembly -----------------------------------------------------------------------

bool TDevice::InFlightFramesAtFront() const {
  // This is true only when each in-flight frame still stands at the same position in the data
  // queue, compared by pointer. An empty in-flight list gives false.
  if (in_flight_frames_.empty()) return false;
  for (std::size_t i = 0; i < in_flight_frames_.size(); ++i) {
    if (SendQueues[sqData].Item(i) != in_flight_frames_[i]) return false;
  }
  return true;
}

TK2MessagePtr TDevice::AssembleData() {
  const bool in_flight = DataSentTime != 0;
  // A resend is due when the packet in flight is older than CommandTimeOut, or when the device set
  // ResendNow.
  const bool due = (in_flight && MoreThanMilliseconds(DataSentTime, CommandTimeOut)) || ResendNow;
  if (!Connected || (Header.Profile & kProfileDataAllowed) == 0) return nullptr;
  if (!SendResync && in_flight && !due) return nullptr;

  DataBudget = static_cast<std::uint8_t>(MaxDataFrame());
  // A resend carries exactly the frames that were sent, under the same PNum;
  // it is encrypted anew because the device's key counter has moved on if
  // the first copy arrived.
  const bool resend = in_flight && InFlightFramesAtFront();
  if (!resend) {
    // A clear may have dropped the frames of the packet in flight.
    DataSentTime = 0;
    in_flight_frames_.clear();
    // Zero from the device means unset, so the defaults apply. Values sent by the device take
    // effect only for a fresh packet, never in the middle of a resend.
    if (PeerParameter == 0) PeerParameter = kDefaultPeerParameter;
    if (PeerFramesPerPacket == 0) PeerFramesPerPacket = kDefaultFramesPerPacket;
    PeerParameterInForce = PeerParameter;
    FramesPerPacket = PeerFramesPerPacket;
  }
  ResendNow = false;

  auto message = std::make_shared<TK2Message>();
  if (resend) {
    // Resent for as long as the link lives: only ConnectTimeOut ends the
    // connection, and the client's data must not go with it. A time-out
    // resend comes once per CommandTimeOut; one the device asks for costs
    // it a packet of its own.
    CountTraffic(&TTrafficCounters::Retransmissions);
    for (const auto& frame : in_flight_frames_) AppendBytes(message->Data, frame->Data);
    FramesInFlight = static_cast<std::int32_t>(in_flight_frames_.size());
    BytesInFlight = static_cast<std::uint16_t>(message->Data.size());
  } else {
    const auto front = SendQueues[sqData].TryPeekFront();
    if (front && front->Data.size() > DataBudget) {
      // No packet can ever carry it, and it would hold back every frame
      // behind it. The API refuses such data; this guards the other ways in.
      SendQueues[sqData].PopFrontIf(front.get());
      return nullptr;
    }
    FramesInFlight = 0;
    BytesInFlight = 0;
    // Frames are taken from the front, in order, while they fit DataBudget and until
    // FramesPerPacket is reached. For example, with budget 100 and frames of 40, 50 and 30, the
    // first two are taken (90). Adding 30 would give 120, so the loop stops.
    for (std::size_t i = 0;; ++i) {
      const auto frame = SendQueues[sqData].Item(i);
      if (!frame || frame->Data.size() + message->Data.size() > DataBudget) break;
      ++FramesInFlight;
      BytesInFlight = static_cast<std::uint16_t>(BytesInFlight + frame->Data.size());
      AppendBytes(message->Data, frame->Data);
      in_flight_frames_.push_back(frame);
      if (FramesInFlight >= FramesPerPacket) break;
    }
    // The in-flight list is empty here when the data queue held nothing.
    if (in_flight_frames_.empty()) return nullptr;
  }

  message->TraceText = Cp(kTraceDataHead) + std::to_string(FramesInFlight) + ")";
  // A resend keeps the PNum in flight through the override and carries the sync mark.
  if (resend) {
    SendSync = true;
    Header.PNumOverride = DataInFlightPNum;
    message->TraceText = Cp(SendResync ? kTraceResync : kTraceTimeoutResend);
  }
  message->DType = DataPackage;
  message->Flags = kWorkingKeyFlags | pfAckRequest | AddressFlags();
  // Resync also sets sync. Each mark is cleared once it is on a packet, so it goes on exactly one
  // packet.
  if (SendResync) {
    message->Flags |= pfResync;
    SendResync = false;
    SendSync = true;
  }
  if (SendSync) {
    message->Flags |= pfSync;
    SendSync = false;
  }
  return message;
}

// ---- Build ----------------------------------------------------------------------------------

bool TDevice::BuildPacket(TK2Message& message) {
  const bool encrypted = (message.Flags & pfEncrypted) != 0;
  const bool working = (message.Flags & pfWorkingKey) != 0;
  // An address counts only if the message asks for it and the line carries it. The payload limit
  // depends on these fields and on encryption.
  const bool sender = (message.Flags & pfSenderAddress) && SenderOnWire;
  const bool receiver = (message.Flags & pfReceiverAddress) && ReceiverOnWire;
  if (message.Data.size() > MaxPayload(sender, receiver, encrypted)) return false;

  Header.DType = message.DType;
  Header.Flags = message.Flags;
  Bytes packet;
  if (!Header.WriteHeader(packet)) return false;
  if (encrypted) {
    Aes.SetKey(working ? TxWorkKey : MasterKey);
    AppendEncryptedPayload(Aes, Header, message.Data, packet);
    std::uint32_t& counter = working ? TxWorkCounter : TxMasterCounter;
    // The next packet under this key uses the counter after the one just written into the header.
    counter = Header.KeyCounter + 1;
    // The last counter of a working key is never used: a new key is due.
    if (working && counter == kMaxKeyCounter) KeyExchangeState = ksStart;
    // The plaintext is wiped once the encrypted payload has been written.
    WipeBytes(message.Data);
  } else {
    AppendBytes(packet, message.Data);
  }
  TK2Header::FinishPacket(packet);
  message.Data = std::move(packet);
  // The message now holds the finished packet, with the PNum, flags and key counter that its
  // header carries. ScheduleNext copies these into the trace copy.
  message.PNum = Header.PNum;
  message.Flags = Header.Flags;
  message.KeyCounter = encrypted ? Header.KeyCounter : 0;
  return true;
}

}  // namespace kavor2::device
