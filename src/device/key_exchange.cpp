// The key exchange of a device: its two time checks, the state machine the
// tick steps, the key frames this system sends, the key commands it
// receives and the decryption of received payloads.
#include "device/key_exchange.h"

#include <string>
#include <utility>

#include "device/k2_cipher.h"
#include "device/k2_engine.h"
#include "platform/text.h"

namespace kavor2::device {
namespace {

// Trace texts are kept as UTF-8 and converted with Utf8ToCp1251 each time a trace is posted;
// kTraceAnswerRequested is appended to a key trace whenever the assignment asks for an answer.
constexpr std::string_view kTraceCounterRequestReceived = "< - запрос счетчика мастер ключа";
constexpr std::string_view kTraceCounterReceived = "< - принят счетчик мастер ключа";
constexpr std::string_view kTraceWorkingKeyReceived = "< - принят рабочий ключ";
constexpr std::string_view kTraceAnswerRequested = " + запрос ответного";
constexpr std::string_view kTraceWorkingKeyRefused =
    "< - принят рабочий ключ (пакет не шифрован или не совпала длина)";
constexpr std::string_view kTraceCounterRequestSent = "- > запрос счетчика мастер ключа";
constexpr std::string_view kTraceCounterSent = "- > отправлен счетчик мастер ключа";
constexpr std::string_view kTraceWorkingKeySent = "- > присвоение рабочего ключа прибору";

// Every key trace, sent or received, is posted under the service packet kind.
constexpr std::int32_t kKeyTraceKind = ServicePackage;

}  // namespace

// Example with the same key and current 1000: received 950 steps back 50, which is not above 128,
// so 1000 is kept; received 800 steps back 200, so 800 is taken; received 1200 is taken as is. For
// a different key the received counter is always taken.
std::uint32_t MergeWorkCounter(bool same_key, std::uint32_t current, std::uint32_t received) {
  if (!same_key || received >= current) return received;
  return current - received > kMaxIgnoredCounterStepBack ? received : current;
}

void MaskAssignmentKey(std::vector<std::uint8_t>& payload) {
  // Each index is bounds-checked before it is read, so a payload too short to hold the frame type
  // or the command is left unchanged.
  if (payload.size() <= kFrameOffsetFType || payload[kFrameOffsetFType] != ftCommand ||
      payload.size() <= kFrameOffsetCommand || payload[kFrameOffsetCommand] != cmdWorkingKeyAssignment) {
    return;
  }
  // Stops at the end of the payload, so a truncated key is zeroed only as far as it goes.
  for (std::size_t i = kAssignmentKeyOffset; i < payload.size() && i < kAssignmentKeyOffset + kKeySize; ++i) {
    payload[i] = 0;
  }
}

// ---- Time checks and the state machine ---------------------------------------

void TK2Engine::CheckKeyTimers() {
  // With no packet received for ConnectTimeOut seconds the connection is dropped. Idle while not
  // connected moves to Start at the next step, so the exchange starts over.
  if (s_.Connected && MoreThanSeconds(s_.LastRxTime, Settings().ConnectTimeOut)) {
    LoseConnection();
    s_.KeyExchange = TKeyExchangeState::Idle;
  }
  // A KeyRequestTime of 0 means no step timer is running. On expiry, only the two waiting states
  // fall back to Idle.
  if (s_.KeyRequestTime != 0 && MoreThanSeconds(s_.KeyRequestTime, Settings().KeyExchangeTimeOut)) {
    s_.KeyRequestTime = 0;
    if (s_.KeyExchange == TKeyExchangeState::AwaitMasterCounter || s_.KeyExchange == TKeyExchangeState::AwaitWorkingKey) {
      s_.KeyExchange = TKeyExchangeState::Idle;
    }
  }
}

// Moves at most one state per tick. Idle leads to Start only while not connected, so a connected
// line stays Idle.
void TK2Engine::StepKeyExchange() {
  switch (s_.KeyExchange) {
    case TKeyExchangeState::Idle:
      if (!s_.Connected) s_.KeyExchange = TKeyExchangeState::Start;
      break;
    case TKeyExchangeState::Start:
      if (s_.MasterCounterKnown) {
        s_.KeyExchange = TKeyExchangeState::Assign;
      } else {
        QueueMasterKeyCounterRequest();
        s_.KeyExchange = TKeyExchangeState::AwaitMasterCounter;
      }
      break;
    case TKeyExchangeState::AwaitMasterCounter:
      if (s_.MasterCounterKnown) s_.KeyExchange = TKeyExchangeState::Assign;
      break;
    case TKeyExchangeState::Assign: {
      const bool connected = s_.Connected;
      // While not connected, asks the device to answer with its own key and always makes a new
      // key. While connected, a new key is made only once the counter has reached kMaxKeyCounter.
      QueueWorkingKeyAssignment(!connected, s_.TxWorkCounter == kMaxKeyCounter || !connected);
      s_.KeyExchange = TKeyExchangeState::AwaitWorkingKey;
      break;
    }
    case TKeyExchangeState::AwaitWorkingKey:
      break;  // the step time-out ends the wait
  }
}

// ---- Key frames sent ------------------------------------------------------------

bool TK2Engine::QueueMasterKeyCounterRequest() {
  // Sent without encryption, since it asks for what the encrypted frames depend on. Returns
  // whatever Enqueue reports.
  return Enqueue(NewServiceMessage(pfResync | pfSync, CommandFrame(cmdMasterKeyCounterRequest),
                                   platform::Utf8ToCp1251(kTraceCounterRequestSent)),
                 sqMasterCounterRequest);
}

bool TK2Engine::QueueMasterKeyCounter() {
  return Enqueue(NewServiceMessage(pfSync, MasterKeyCounterFrame(s_.RxMasterCounter),
                                   platform::Utf8ToCp1251(kTraceCounterSent)),
                 sqMasterCounter);
}

// With new_key the counter restarts at 0 under a freshly drawn RxWorkKey; otherwise the current
// key and counter are sent again. The key's copy in the assignment is wiped once the frame holds
// it.
bool TK2Engine::QueueWorkingKeyAssignment(bool answer_requested, bool new_key) {
  TK2WorkingKeyAssignment assignment;
  assignment.AnswerRequested = answer_requested;
  assignment.MasterCounter = s_.RxMasterCounter;
  assignment.Random = env_.Random();
  if (new_key) s_.RxWorkCounter = 0;
  assignment.WorkCounter = s_.RxWorkCounter;
  if (new_key) s_.RxWorkKey = env_.NewKey();
  assignment.Key = s_.RxWorkKey;
  Bytes frame = WorkingKeyAssignmentFrame(assignment);
  WipeBytes(assignment.Key);

  std::string trace = platform::Utf8ToCp1251(kTraceWorkingKeySent);
  if (answer_requested) trace += platform::Utf8ToCp1251(kTraceAnswerRequested);
  // Sent under the master key: the device has no working key of ours yet.
  return Enqueue(NewServiceMessage(pfEncrypted | pfSync, std::move(frame), std::move(trace)), sqWorkingKeyAssignment);
}

// ---- Key commands received -------------------------------------------------------

void TK2Engine::ReceiveKeyCommand(TK2MessagePtr message, std::uint8_t command, std::uint8_t frame_length) {
  switch (command) {
    case cmdMasterKeyCounterRequest:
      // A counter request must be exactly one command frame long; any other length is ignored.
      if (frame_length != kCommandFrameLength) return;  // dropped without trace
      PostTrace(kKeyTraceKind, std::move(message), platform::Utf8ToCp1251(kTraceCounterRequestReceived));
      QueueMasterKeyCounter();
      return;

    case cmdMasterKeyCounter: {
      const std::optional<std::uint32_t> counter = ParseMasterKeyCounter(message->Data);
      if (!counter) return;  // dropped without trace
      PostTrace(kKeyTraceKind, std::move(message), platform::Utf8ToCp1251(kTraceCounterReceived));
      // Only the answer to this system's own request counts; a counter out of
      // turn would move the master counter under a running exchange.
      if (s_.KeyExchange == TKeyExchangeState::AwaitMasterCounter) {
        s_.TxMasterCounter = *counter;
        s_.MasterCounterKnown = true;
      }
      return;
    }

    case cmdWorkingKeyAssignment: {
      std::optional<TK2WorkingKeyAssignment> assignment;
      // An assignment is accepted only from an encrypted packet. An unencrypted or malformed one
      // is traced with its key bytes zeroed and changes no state.
      if (message->Flags & pfEncrypted) assignment = ParseWorkingKeyAssignment(message->Data);
      if (!assignment) {
        MaskAssignmentKey(message->Data);
        PostTrace(kKeyTraceKind, std::move(message), platform::Utf8ToCp1251(kTraceWorkingKeyRefused));
        return;
      }
      ReceiveWorkingKeyAssignment(std::move(message), *assignment);
      // The parsed copy of the key is wiped once it has been taken over.
      WipeBytes(assignment->Key);
      return;
    }

    default:
      return;
  }
}

void TK2Engine::ReceiveWorkingKeyAssignment(TK2MessagePtr message, const TK2WorkingKeyAssignment& assignment) {
  // The master counter is taken from every accepted assignment, whatever state the exchange is in.
  s_.TxMasterCounter = assignment.MasterCounter;
  s_.MasterCounterKnown = true;

  const bool same_key = assignment.Key == s_.TxWorkKey;
  s_.TxWorkCounter = MergeWorkCounter(same_key, s_.TxWorkCounter, assignment.WorkCounter);
  // A different key replaces the current one, and its counter was taken as received above.
  if (!same_key) s_.TxWorkKey = assignment.Key;

  std::string trace = platform::Utf8ToCp1251(kTraceWorkingKeyReceived);
  if (assignment.AnswerRequested) trace += platform::Utf8ToCp1251(kTraceAnswerRequested);
  // Traces reach every debugging client: they must not carry the key.
  MaskAssignmentKey(message->Data);
  PostTrace(kKeyTraceKind, std::move(message), std::move(trace));

  s_.AnswerRequested = assignment.AnswerRequested;
  // Answers with a new key of this system only when no assignment of its own is already out;
  // otherwise the exchange in progress supplies it.
  if (s_.KeyExchange != TKeyExchangeState::AwaitWorkingKey && s_.AnswerRequested) QueueWorkingKeyAssignment(false, true);

  // The first accepted assignment makes the connection and counts it. Starting from Idle, the
  // counter is forced to kMaxKeyCounter so that the Assign step sends a new key.
  if (!s_.Connected) {
    s_.LastRxTime = Now();
    s_.Connected = true;
    ++Out().Traffic.Connects;
    PostState(kStateConnected);
    if (s_.KeyExchange == TKeyExchangeState::Idle) {
      s_.TxWorkCounter = kMaxKeyCounter;
      s_.KeyExchange = TKeyExchangeState::Start;
    }
  }
}

// ---- Decryption ------------------------------------------------------------------

bool TK2Engine::DecryptReceived(const TK2Header& header, std::uint32_t counter, std::vector<std::uint8_t>& payload) {
  // pfWorkingKey selects the key this system assigned to the device, RxWorkKey; without it the
  // master key is used. The counter comes from the caller.
  const bool working = (header.Flags & pfWorkingKey) != 0;
  aes_.SetKey(working ? s_.RxWorkKey : s_.MasterKey);
  return DecryptPayload(aes_, header, counter, payload);
}

}  // namespace kavor2::device
