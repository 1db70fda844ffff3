// The receive path: the checks of a received packet in their order, its
// decryption, and the handling of receipts, service packets and data
// packets. Every packet that is refused becomes a trace record; nothing here
// reads past the packet.
#include <string>
#include <utility>

#include "device/k2_cipher.h"
#include "device/k2_engine.h"
#include "device/key_exchange.h"
#include "platform/text.h"

namespace kavor2::device {
namespace {

constexpr std::string_view kTraceDisabled = "<- прибору запрещено общение";
constexpr std::string_view kTraceBadLength = "< - неверная длина пакета";
constexpr std::string_view kTraceBadCrc = "< - ошибка CRC16";
constexpr std::string_view kTraceNotConnected = "< - пакет получен при не установленном соединении";
constexpr std::string_view kTraceAuthFailed = "< - ошибка кода аутентификации ";
constexpr std::string_view kTraceAuthCounter = " СЧРК:";
constexpr std::string_view kTraceBadHeader = "< - ошибка заголовка пакета";
constexpr std::string_view kTraceBadNumber = "< - ошибка номера пакета , (ожидаемый ";
constexpr std::string_view kTraceBadNumberCounter = " СЧРК (";
constexpr std::string_view kTraceServiceAck = "< - положительная квитанция  на сервисный пакет";
constexpr std::string_view kTraceDataAck = "< - положительная квитанция на пакет данных";
constexpr std::string_view kTraceServiceNak = "< - отрицательная квитанция на сервисный пакет";
constexpr std::string_view kTraceDataNak = "< - отрицательная квитанция на пакет данных";
constexpr std::string_view kTraceRoutesRequest = "< - запрос маршрутов ";
constexpr std::string_view kTraceRoute = "< - маршрут (";
constexpr std::string_view kTraceStatusWord = "< - пакет \"слово состояния\"";
constexpr std::string_view kTraceProfileRequest = "< - запрос профиля";
constexpr std::string_view kTraceProfile = "< - профиль";
constexpr std::string_view kTraceUnknownCommand = "< - неизвесный тип пакета";
constexpr std::string_view kTraceStreamCommand = "< - команда в сервисном потоке";
constexpr std::string_view kTraceServiceStream = "< - сервисный поток :";
constexpr std::string_view kTraceUnknownFType = "< - неизвестное значение FType пакета";
constexpr std::string_view kTraceUnknownDType = "< - неизвестный DType пакета";
constexpr std::string_view kTraceDataFrame = "< - ";

// The outcome of the header, numbering and authentication checks.
enum TReceiveResult : std::uint8_t {
  rrAccepted = 0,
  rrAuthFailed = 1,
  rrBadHeader = 2,
  rrOutOfSequence = 3,  // data packets only: decrypted, traced, not delivered
};

std::string Cp(std::string_view utf8) { return platform::Utf8ToCp1251(utf8); }

std::string FrameIndexText(std::size_t index) { return "[ " + std::to_string(index) + " ] "; }

// A receipt whose tags are cut off still counts with the code it starts
// with; its tags then keep their defaults.
TK2Receipt ReadReceipt(ByteView payload) {
  if (std::optional<TK2Receipt> receipt = ParseReceipt(payload)) return *receipt;
  TK2Receipt receipt;
  receipt.Empty = payload.empty();
  if (!payload.empty()) receipt.Code = payload[0];
  return receipt;
}

}  // namespace

// ---- Records -----------------------------------------------------------------------

void TK2Engine::PostData(std::int32_t kind, TK2MessagePtr message) {
  if (!message) return;
  TEngineRecord record;
  record.What = TEngineRecord::Type::Data;
  record.Kind = kind;
  record.Message = std::move(message);
  Out().Records.push_back(std::move(record));
}

void TK2Engine::PostTrace(std::int32_t kind, TK2MessagePtr message, std::string text) {
  message->TraceText = std::move(text);
  PostData(kind, std::move(message));
}

void TK2Engine::TraceUnparsed(TK2MessagePtr message, std::string_view utf8_text) {
  const ByteView raw = message->Data;
  message->DType = TK2Header::PeekDType(raw);
  message->Flags = TK2Header::PeekFlags(raw);
  message->PNum = TK2Header::PeekPNum(raw);
  message->KeyCounter = 0;
  const std::int32_t kind = message->DType;
  PostTrace(kind, std::move(message), Cp(utf8_text));
}

void TK2Engine::PostState(std::uint16_t code) {
  TEngineRecord record;
  record.What = TEngineRecord::Type::State;
  record.Kind = code;
  record.State = std::make_unique<TStateDeviceMessage>();
  record.State->Kind = kStateKindDevice;
  record.State->Subject = IdToText(Settings().Id);
  record.State->Value = static_cast<std::uint8_t>(code);
  Out().Records.push_back(std::move(record));
}

// ---- Entry points ------------------------------------------------------------------

void TK2Engine::RejectPacket(TK2MessagePtr message) {
  if (!message) return;
  const ByteView raw = message->Data;
  // A receipt names the packet's number and type; for a packet that is not
  // even intact those are noise, so only the trace is left.
  ++Out().Traffic.PacketsIn;
  const bool whole = TK2Header::CheckLength(raw);
  const bool intact = whole && TK2Header::CheckCrc(raw);
  if (whole && !intact) ++Out().Traffic.CrcErrors;
  const std::uint8_t pnum = TK2Header::PeekPNum(raw);
  const std::uint8_t dtype = TK2Header::PeekDType(raw);
  TraceUnparsed(std::move(message), kTraceDisabled);
  if (intact) PlainReceipt(kReceiptNotAllowed, pnum, dtype);
}

void TK2Engine::ReceivePacket(TK2MessagePtr message) {
  if (!message) return;
  ++Out().Traffic.PacketsIn;

  // 1-3: checks on the raw packet.
  {
    const ByteView raw = message->Data;
    if (!TK2Header::CheckLength(raw)) return TraceUnparsed(std::move(message), kTraceBadLength);
    if (!TK2Header::CheckCrc(raw)) {
      ++Out().Traffic.CrcErrors;
      return TraceUnparsed(std::move(message), kTraceBadCrc);
    }
    if (!s_.Connected) {
      const std::uint8_t dtype = TK2Header::PeekDType(raw);
      const TK2PacketFlags flags = TK2Header::PeekFlags(raw);
      const std::uint8_t pnum = TK2Header::PeekPNum(raw);
      if (!PassesBeforeConnection(dtype, flags)) {
        TraceUnparsed(std::move(message), kTraceNotConnected);
        if (flags & (pfEncrypted | pfAckRequest)) PlainReceipt(kReceiptNoConnection, pnum, dtype);
        return;
      }
    }
  }

  // 4: header, numbering and decryption.
  const TK2ParsedHeader parsed = ParseK2Header(message->Data, Settings().Id, Settings().LineAddress);
  const TK2Header& header = parsed.Header;
  if (parsed.Result == TK2HeaderResult::Truncated) {
    message->Data.clear();
  } else {
    const auto begin = message->Data.begin() + static_cast<std::ptrdiff_t>(parsed.PayloadOffset);
    message->Data.erase(begin + static_cast<std::ptrdiff_t>(parsed.PayloadSize), message->Data.end());
    message->Data.erase(message->Data.begin(), begin);
  }
  message->DType = header.DType;
  message->Flags = header.Flags;
  message->PNum = header.PNum;
  message->KeyCounter = 0;
  if (parsed.Result == TK2HeaderResult::Truncated) {
    // The flags name fields the packet cannot hold; nothing else is known.
    return PostTrace(header.DType, std::move(message), Cp(kTraceBadHeader));
  }

  TReceiveResult result = parsed.Result == TK2HeaderResult::BadVersion ? rrBadHeader : rrAccepted;
  const bool encrypted = (header.Flags & pfEncrypted) != 0;
  const bool working = (header.Flags & pfWorkingKey) != 0;
  if (encrypted && working) s_.LastLiveTime = Now();

  // The numbering is decided here but applied only to a packet that passes
  // its authentication: a forged sync mark must not move it.
  bool advance_numbering = false;
  if (header.DType == DataPackage) {
    if (DataNumbering(header.Flags, header.PNum, s_.AwaitSync, s_.ExpectedDataPNum) == TDataNumbering::OutOfSequence) {
      result = rrOutOfSequence;
    } else {
      advance_numbering = true;
    }
  }

  // The counter this system expects; the packet's key number completes it.
  std::uint32_t expected_counter = 0;
  if (encrypted) {
    expected_counter = working ? s_.RxWorkCounter : s_.RxMasterCounter;
    const std::uint32_t full_counter = ReconstructCounter(expected_counter, header.KeyNumber);
    message->KeyCounter = expected_counter;
    if (!DecryptReceived(header, full_counter, message->Data)) result = rrAuthFailed;
    if (result == rrAccepted || result == rrOutOfSequence) {
      (working ? s_.RxWorkCounter : s_.RxMasterCounter) = full_counter + 1;
      if (working) s_.LastRxTime = Now();
    }
  }
  if (result == rrAccepted && advance_numbering) {
    s_.ExpectedDataPNum = static_cast<std::uint8_t>(header.PNum + 1);
    s_.AwaitSync = false;
  }

  // 5: by the result.
  switch (result) {
    case rrAuthFailed: {
      ++Out().Traffic.AuthErrors;
      const std::uint8_t pnum = header.PNum;
      const std::uint8_t dtype = header.DType;
      std::string trace = Cp(kTraceAuthFailed);
      trace += Cp(kTraceAuthCounter);
      trace += std::to_string(expected_counter);
      trace += ' ';
      PostTrace(dtype, std::move(message), std::move(trace));
      if (!working) {
        PlainReceipt(kReceiptMasterAuthFailed, pnum, dtype);
        s_.MasterCounterKnown = false;
        s_.KeyExchange = TKeyExchangeState::Start;
      } else if (s_.KeyExchange == TKeyExchangeState::Idle) {
        s_.KeyExchange = TKeyExchangeState::Start;
      }
      return;
    }
    case rrBadHeader:
      return PostTrace(header.DType, std::move(message), Cp(kTraceBadHeader));
    case rrOutOfSequence:
      return ReceiveOutOfSequence(std::move(message));
    case rrAccepted:
      break;
  }

  switch (header.DType) {
    case ServiceReceipt:
      return ReceiveServiceReceipt(std::move(message));
    case DataReceipt:
      return ReceiveDataReceipt(std::move(message));
    case ServicePackage:
      return ReceiveServicePackage(std::move(message));
    case DataPackage:
      return ReceiveDataPackage(std::move(message));
    default:
      return PostTrace(header.DType, std::move(message), Cp(kTraceUnknownDType));
  }
}

// ---- Receipts ------------------------------------------------------------------------

void TK2Engine::ApplyReceiptTags(const TK2Receipt& receipt) {
  if (receipt.Empty) return;
  if (receipt.ResendNow) s_.ResendNow = true;
  s_.PeerParameter = receipt.PeerParameter;
  s_.PeerFramesPerPacket = receipt.FramesPerPacket;
}

void TK2Engine::ReceiveServiceReceipt(TK2MessagePtr message) {
  const TK2Receipt receipt = ReadReceipt(message->Data);
  if (receipt.Code != kReceiptPositive) return ReceiveNegativeReceipt(std::move(message), receipt.Code);
  s_.AckedServicePNum = message->PNum;
  ApplyReceiptTags(receipt);
  PostTrace(ServiceReceipt, std::move(message), Cp(kTraceServiceAck));
}

void TK2Engine::ReceiveDataReceipt(TK2MessagePtr message) {
  const TK2Receipt receipt = ReadReceipt(message->Data);
  if (receipt.Code != kReceiptPositive) return ReceiveNegativeReceipt(std::move(message), receipt.Code);

  const std::uint8_t pnum = message->PNum;
  // A receipt for the frame before the packet in flight repeats one already
  // handled; with nothing in flight a receipt acknowledges nothing.
  if (s_.Connected && !in_flight_frames_.empty() && pnum != static_cast<std::uint8_t>(s_.DataInFlightPNum - 1)) {
    const std::size_t offset = static_cast<std::uint8_t>(pnum - s_.DataInFlightPNum);
    if (offset >= in_flight_frames_.size()) {
      // The device acknowledges a frame this packet does not hold: its
      // numbering is off, so the packet goes again with the resync mark.
      s_.SendSync = true;
      s_.SendResync = true;
    } else {
      AcknowledgeInFlight(offset + 1);
      s_.TxDataPNum = static_cast<std::uint8_t>(pnum + 1);
      s_.SendSync = true;
      s_.DataSentTime = 0;
    }
  }
  ApplyReceiptTags(receipt);
  PostTrace(DataReceipt, std::move(message), Cp(kTraceDataAck));
}

void TK2Engine::AcknowledgeInFlight(std::size_t count) {
  for (std::size_t i = 0; i < count && i < in_flight_frames_.size(); ++i) {
    // Only the frames that were sent leave the queue, even if a clear
    // emptied it meanwhile and new frames stand at the front.
    if (!send_queues_[sqData].PopFrontIf(in_flight_frames_[i].get())) break;
  }
  in_flight_frames_.clear();
}

// A device's negative receipt. Codes 5 and 6 say the device does not (or no
// longer) hold a connection with this system: a connection this system
// still counts as up is dropped, keeping the client's data for the next
// one, and the key exchange starts again; while the exchange runs it goes
// on by its own timer, so a device answering each request with a refusal
// does not drive it round at the rate of its answers. Code 7 says the device could not authenticate a master-key
// packet. Any other code on a data receipt refuses the front frame of the
// packet in flight, which is dropped so that the frames after it can go.
void TK2Engine::ReceiveNegativeReceipt(TK2MessagePtr message, std::uint8_t code) {
  const std::uint8_t type = message->DType;
  const bool data = type == DataReceipt;
  const std::uint8_t pnum = message->PNum;
  PostTrace(type, std::move(message), Cp(data ? kTraceDataNak : kTraceServiceNak));

  switch (code) {
    case kReceiptNotAllowed:
    case kReceiptNoConnection:
      if (s_.Connected) {
        LoseConnection();
        s_.KeyExchange = TKeyExchangeState::Start;
      }
      if (code == kReceiptNotAllowed) PostState(kStateRefused);
      return;
    case kReceiptMasterAuthFailed:
      s_.MasterCounterKnown = false;
      if (s_.KeyExchange == TKeyExchangeState::Idle) s_.KeyExchange = TKeyExchangeState::Start;
      return;
    default:
      break;
  }
  if (!data || !s_.Connected || in_flight_frames_.empty()) return;
  const std::size_t offset = static_cast<std::uint8_t>(pnum - s_.DataInFlightPNum);
  if (offset >= in_flight_frames_.size()) return;
  send_queues_[sqData].PopFrontIf(in_flight_frames_.front().get());
  in_flight_frames_.clear();
  s_.SendSync = true;
  s_.DataSentTime = 0;
}

// ---- Service packets -----------------------------------------------------------------

void TK2Engine::ReceiveServicePackage(TK2MessagePtr message) {
  const TK2ServiceFrame frame = ReadServiceFrame(message->Data);
  const bool ack_requested = (message->Flags & pfAckRequest) != 0;
  const std::uint8_t pnum = message->PNum;

  switch (frame.FType) {
    case ftCommand:
      break;
    case ftStreamCommand: {
      const std::vector<ByteView> frames = SplitFrames(message->Data);
      const std::optional<std::uint16_t> subscriber =
          frames.empty() ? std::nullopt : SubscriberDataRequestNumber(frames.front(), true);
      PostTrace(ServicePackage, std::move(message), Cp(kTraceStreamCommand));
      if (subscriber) QueueSubscriberData(*subscriber, true);
      return;
    }
    case ftServiceStream:
      message->Deliver = true;
      return PostTrace(DataPackage, std::move(message), Cp(kTraceServiceStream));
    default:
      PostTrace(ServicePackage, std::move(message), Cp(kTraceUnknownFType));
      Receipt(kReceiptFTypeUndefined, ServicePackage, pnum);
      return;
  }

  switch (frame.Command) {
    case cmdMasterKeyCounterRequest:
    case cmdMasterKeyCounter:
    case cmdWorkingKeyAssignment:
      return ReceiveKeyCommand(std::move(message), frame.Command, frame.Length);
    case cmdRoutesRequest:
      PostTrace(ServicePackage, std::move(message), Cp(kTraceRoutesRequest));
      if (ack_requested) Receipt(kReceiptPositive, ServicePackage, pnum);
      return;
    case cmdRoute: {
      if (std::optional<TK2Route> route = ParseRoute(message->Data)) {
        TEngineRecord record;
        record.What = TEngineRecord::Type::Route;
        record.Route = *route;
        Out().Records.push_back(std::move(record));
      }
      std::string trace = Cp(kTraceRoute);
      trace += std::to_string(frame.Command);
      trace += ')';
      PostTrace(ServicePackage, std::move(message), std::move(trace));
      if (ack_requested) Receipt(kReceiptPositive, ServicePackage, pnum);
      return;
    }
    case cmdStatusWord:
      // The frame reads as zeros past the payload.
      ApplyStatusWord(ParseStatusWord(message->Data).value_or(0));
      PostTrace(ServicePackage, std::move(message), Cp(kTraceStatusWord));
      if (s_.Connected && ack_requested) Receipt(kReceiptPositive, ServicePackage, pnum);
      return;
    case cmdProfileRequest:
      PostTrace(ServicePackage, std::move(message), Cp(kTraceProfileRequest));
      if (s_.Connected) QueueProfile();
      return;
    case cmdProfile:
      return PostTrace(ServicePackage, std::move(message), Cp(kTraceProfile));
    default:
      return PostTrace(ServicePackage, std::move(message), Cp(kTraceUnknownCommand));
  }
}

// ---- Data packets ----------------------------------------------------------------------

void TK2Engine::ReceiveDataPackage(TK2MessagePtr message) {
  const std::vector<ByteView> frames = SplitFrames(message->Data);
  std::uint8_t last_pnum = message->PNum;
  std::optional<std::uint16_t> subscriber;
  // Acknowledged only once the host holds the frames durably: a receipt the
  // device trusts must not name an event a crash could still lose.
  const bool acknowledge = s_.Connected && (message->Flags & pfAckRequest);
  std::shared_ptr<void> hold;
  if (acknowledge && !frames.empty() && Settings().HoldDataReceipts && env_.NewCommitHold) hold = env_.NewCommitHold();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto frame = std::make_shared<TK2Message>();
    frame->DType = DataPackage;
    frame->Flags = message->Flags;
    frame->KeyCounter = message->KeyCounter;
    // The device numbers the frames of a packet on from its PNum.
    frame->PNum = static_cast<std::uint8_t>(message->PNum + i);
    frame->Data.assign(frames[i].begin(), frames[i].end());
    frame->Deliver = true;
    frame->CommitHold = hold;
    std::string trace = Cp(kTraceDataFrame);
    if (frames.size() > 1) trace += FrameIndexText(i);
    last_pnum = frame->PNum;
    // Only the last frame's request is answered.
    subscriber = SubscriberDataRequestNumber(frames[i], false);
    PostTrace(DataPackage, std::move(frame), std::move(trace));
  }

  s_.LastDataPNum = last_pnum;
  if (!frames.empty()) s_.ExpectedDataPNum = static_cast<std::uint8_t>(last_pnum + 1);
  if (acknowledge) Receipt(kReceiptPositive, DataPackage, last_pnum, hold);
  if (subscriber) QueueSubscriberData(*subscriber, false);
}

void TK2Engine::ReceiveOutOfSequence(TK2MessagePtr message) {
  const std::vector<ByteView> frames = SplitFrames(message->Data);
  const std::string head = Cp(kTraceBadNumber) + std::to_string(s_.ExpectedDataPNum) + ")";
  const std::string counter = Cp(kTraceBadNumberCounter) + std::to_string(message->KeyCounter) + ") ";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto frame = std::make_shared<TK2Message>();
    frame->DType = DataPackage;
    frame->Flags = message->Flags;
    frame->KeyCounter = message->KeyCounter;
    frame->PNum = message->PNum;
    frame->Data.assign(frames[i].begin(), frames[i].end());
    std::string trace = head;
    if (i > 0) trace += " ( " + std::to_string(i) + " ) ";
    trace += counter;
    PostTrace(DataPackage, std::move(frame), std::move(trace));
  }
  // A packet without frames is still reported.
  if (frames.empty()) PostTrace(DataPackage, std::move(message), head + counter);

  // The receipt names the last frame this system accepted, so the device
  // learns where to go on from.
  Receipt(kReceiptPositive, DataPackage, s_.LastDataPNum);
}

}  // namespace kavor2::device
