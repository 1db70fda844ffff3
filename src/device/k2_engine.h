#pragma once
// TK2Engine: the K2 protocol of one device connection as a plain object:
// its keys, key counters, packet numbers, timers and AES state. It does no
// I/O, holds no lock, owns no thread and never sleeps: time comes in as
// counter values, randomness through its environment, and every call
// returns what is to be done (the packet for the wire, the records for the
// host in their order, the traffic to count and the next deadline).
//
// It works on the send and data queues of its device, which the device
// passes in at construction (each queue locks itself, so clients may submit
// while a call runs). Everything else it needs of the device (identity,
// settings) comes in with each call. The caller serialises the calls: the
// device wraps the engine under its one lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_events.h"
#include "device/double_ended_queue.h"
#include "device/fixed_keys.h"
#include "device/id_key_text.h"
#include "device/k2_frames.h"
#include "device/k2_header.h"
#include "device/k2_message.h"
#include "device/k2_packet_format.h"
#include "device/key_exchange.h"
#include "device/traffic_counters.h"
#include "platform/aes128.h"

namespace kavor2::device {

// ---- Send queues ------------------------------------------------------------
// The scheduler takes the lowest non-empty index first; indexes not named
// here stay empty.

inline constexpr std::size_t kSendQueueCount = 15;
enum TSendQueue : std::uint8_t {
  sqPlainReceipt = 0,          // plain receipts
  sqPlainService = 1,          // plain service packets, subscriber data in the plain service stream
  sqMasterCounterRequest = 2,
  sqWorkingKeyAssignment = 3,
  sqMasterCounter = 4,
  sqProfile = 8,               // profile request, profile
  sqStatusWord = 9,
  sqServiceReceipt = 11,       // encrypted receipts to service packets
  sqDataReceipt = 12,          // encrypted receipts to data packets
  sqService = 13,              // encrypted service packets, routes request, logical disconnect
  sqData = 14,                 // client data frames, subscriber data in the data stream
};
// LastSentQueue when no packet is waiting for its trace.
inline constexpr std::uint8_t kNoSendQueue = 15;

using TSendQueues = std::array<TDoubleEndedQueue, kSendQueueCount>;

// LiveState (status word).
inline constexpr std::uint8_t lvSent = 0x01;
inline constexpr std::uint8_t lvQueued = 0x02;
inline constexpr std::uint8_t lvRepeat = 0x04;

// State record of a device that refused this system (its negative receipt
// with code 5): device form, Subject := IdText.
inline constexpr std::uint16_t kStateRefused = 11;
// The largest value a random source gives.
inline constexpr std::uint32_t kMaxRandomValue = 2147483646;

// What the engine needs of its surroundings besides time.
struct TEngineEnvironment {
  std::int64_t Frequency = 1;             // counter ticks per second
  std::function<std::uint32_t()> Random;  // 0 to kMaxRandomValue
  std::function<DeviceKey()> NewKey;      // a fresh working key
  // A hold for a received data packet's frames (see TK2Message::CommitHold);
  // may be empty when settings never ask for one.
  std::function<std::shared_ptr<void>()> NewCommitHold;
};

// The device's identity and settings as they stand at a call.
struct TEngineSettings {
  DeviceId Id{};
  DeviceId LineAddress{};  // ReverseId of the line's OwnId
  bool SenderOnWire = false;
  bool ReceiverOnWire = false;
  bool Enabled = false;
  bool IsLiveMessage = true;
  std::int32_t LiveMessageTimeOut = 10;  // s
  std::int32_t CommandTimeOut = 2000;    // ms
  std::int32_t ConnectTimeOut = 30;      // s
  std::int32_t KeyExchangeTimeOut = 2;   // s
  // The receipt for a data packet waits until the host has let go of the
  // packet's frames (made them durable, or decided they need not be).
  bool HoldDataReceipts = false;
};

// One thing for the host, in the order the engine found it.
struct TEngineRecord {
  enum class Type : std::uint8_t {
    Data,             // Kind: the record kind; Message: a trace or client data
    State,            // Kind: the state code; State: the record
    Route,            // Route: a route the device reported, for its sub-device list
    ConnectionReset,  // the connection was dropped: the device's hand-over queues,
                      // sub-devices and ID exchange start over
  };
  Type What = Type::Data;
  std::int32_t Kind = 0;
  TK2MessagePtr Message;
  std::unique_ptr<TStateDeviceMessage> State;
  TK2Route Route;
};

struct TEngineOutput {
  // The packet for the line, at most one per call; null when none.
  TK2MessagePtr Wire;
  std::vector<TEngineRecord> Records;
  // The traffic found in this call: the device counts all of it, its line
  // all but the packets (which the line counts at the wire).
  TTrafficCounts Traffic;
  // The counter value at which the next Tick has something to do (see
  // NextDue); set by Tick only.
  std::int64_t NextDue = 0;
  // The call queued a packet of its own (a receipt, a key frame, a status
  // word): the device's next tick should come at once rather than a pass
  // later.
  bool Queued = false;
};

// The protocol state, as a value: read by the device's observers and
// tests, and restored whole (Restore).
struct TK2EngineState {
  DeviceKey MasterKey = DefaultKey;
  DeviceKey RxWorkKey{};
  DeviceKey TxWorkKey{};
  std::uint32_t RxWorkCounter = 0;
  std::uint32_t TxWorkCounter = 0;
  std::uint32_t RxMasterCounter = 0;
  std::uint32_t TxMasterCounter = 0;
  bool MasterCounterKnown = false;
  TKeyExchangeState KeyExchange = TKeyExchangeState::Idle;
  bool AnswerRequested = false;
  bool Connected = false;
  std::uint8_t Profile = kInitialProfile;
  std::uint8_t TxServicePNum = 0;
  std::uint8_t TxDataPNum = 0;
  std::uint8_t DataInFlightPNum = 0;
  std::uint8_t ExpectedDataPNum = 0;
  std::uint8_t LastDataPNum = 0;
  std::uint8_t StatusPNum = 0;
  std::uint8_t AckedServicePNum = 0;
  bool AwaitSync = true;
  bool SendSync = true;
  bool SendResync = true;
  bool ProfileChanged = false;
  bool ResendNow = false;
  std::uint8_t LiveState = 0;  // lvSent | lvQueued | lvRepeat
  bool ProfileRequested = false;
  std::uint8_t PeerFramesPerPacket = kDefaultFramesPerPacket;
  std::uint8_t FramesPerPacket = kDefaultFramesPerPacket;
  std::uint16_t PeerParameter = kDefaultPeerParameter;
  std::uint16_t PeerParameterInForce = kDefaultPeerParameter;
  std::int32_t FramesInFlight = 0;
  std::uint16_t BytesInFlight = 0;
  std::uint8_t DataBudget = 0;
  std::uint8_t LastSentQueue = 0;
  // Counter time stamps; 0 means not set.
  std::int64_t LastLiveTime = 0;
  std::int64_t DataSentTime = 0;
  std::int64_t KeyRequestTime = 0;
  std::int64_t LastRxTime = 0;
};

class TK2Engine {
 public:
  static constexpr std::int64_t kNeverDue = INT64_MAX;

  // The queues must outlive the engine. `now` starts the key exchange's
  // first wait.
  TK2Engine(TSendQueues& send_queues, TDoubleEndedQueue& data_queue, TEngineEnvironment environment,
            std::int64_t now);
  TK2Engine(const TK2Engine&) = delete;
  TK2Engine& operator=(const TK2Engine&) = delete;

  // ---- The two entry points ----------------------------------------------------
  // One run of the device: the time checks and the key exchange step, at
  // most one packet for the wire (only when `wire_free`: the packet handed
  // over last has left), at most one received packet handled (`received`,
  // may be null), the status-word decision, the profile request and one
  // client data message moved towards sending. A disabled device only
  // answers. Nothing a device sends makes it throw; a refused packet
  // becomes a trace.
  TEngineOutput Tick(std::int64_t now, const TEngineSettings& settings, bool wire_free, TK2MessagePtr received);
  // Checks, decrypts and handles one received packet, which it consumes
  // (a trace, data records, receipts queued).
  TEngineOutput Receive(std::int64_t now, const TEngineSettings& settings, TK2MessagePtr message);
  // Receive for a disabled device: a trace, and for a packet whose length
  // and CRC are right a plain receipt with code 5.
  TEngineOutput Reject(std::int64_t now, const TEngineSettings& settings, TK2MessagePtr message);

  // The counter value at which the next Tick has something to do: `now`
  // when it has work at once (a received packet waiting, a packet to build,
  // a key exchange step), otherwise the earliest of its timers (resend,
  // status word, connect and key exchange time-outs); kNeverDue when only
  // new work from outside can give it any.
  std::int64_t NextDue(std::int64_t now, const TEngineSettings& settings, bool wire_free, bool received_waiting) const;

  // ---- Changes the client asks for ------------------------------------------------
  // Drops the connection and all queued traffic (a state 0 record when it
  // was connected), and restarts the key exchange. Packet numbers, key
  // counters, TxWorkKey and the master key survive. With keep_client_data
  // the client's data (send queue 14 and the data queue) stays for the next
  // connection, where it goes again, possibly a second time.
  TEngineOutput Reset(const TEngineSettings& settings, bool keep_client_data);
  // Queues the logical disconnect (send queue 13) when connected; returns
  // whether it did.
  bool QueueLogicalDisconnect(const TEngineSettings& settings);
  void ClearSendQueues();
  // When different: the profile changes, and when connected a status word
  // goes out.
  void SetProfile(std::uint8_t profile);
  std::uint8_t Profile() const { return s_.Profile; }
  void SetMasterKey(const DeviceKey& key) { s_.MasterKey = key; }
  const DeviceKey& MasterKey() const { return s_.MasterKey; }
  bool Connected() const { return s_.Connected; }
  // Merges a received status word into the profile; when the device's copy
  // of this system's bits is stale and the last status word this system
  // sent was acknowledged, a new one goes out.
  void ApplyStatusWord(std::uint8_t status);

  // ---- Observing ------------------------------------------------------------------
  const TK2EngineState& State() const { return s_; }
  // Replaces the whole protocol state (keys, counters, numbers, timers);
  // the queues and whatever waits for its trace stay.
  void Restore(const TK2EngineState& state) { s_ = state; }

 private:
  // The call in progress: its time, settings and output.
  struct TCall {
    std::int64_t Now;
    const TEngineSettings& Settings;
    TEngineOutput Out;
  };
  // Sets the call in progress for the engine's steps and clears it again,
  // whatever way the call ends.
  class TCallScope {
   public:
    TCallScope(TK2Engine& engine, TCall& call) : engine_(engine) { engine_.call_ = &call; }
    ~TCallScope() { engine_.call_ = nullptr; }
    TCallScope(const TCallScope&) = delete;
    TCallScope& operator=(const TCallScope&) = delete;

   private:
    TK2Engine& engine_;
  };

  // ---- Time ----------------------------------------------------------------------
  // More than the limit has passed since the time stamp (strictly).
  bool MoreThanSeconds(std::int64_t since, std::int64_t seconds) const;
  bool MoreThanMilliseconds(std::int64_t since, std::int64_t milliseconds) const;
  // The counter value at which MoreThan... first holds: strictly more than
  // `limit` units of 1/`per_second` s after `since`.
  std::int64_t DueAfter(std::int64_t since, std::int64_t limit, std::int64_t per_second) const;

  // ---- Tick steps ----------------------------------------------------------------
  void CheckKeyTimers();
  void StepKeyExchange();
  void DecideStatusWord();
  void MoveClientData();
  void ResetConnection(bool keep_client_data);
  void LoseConnection() { ResetConnection(true); }

  // ---- Receive path --------------------------------------------------------------
  void ReceivePacket(TK2MessagePtr message);
  void RejectPacket(TK2MessagePtr message);
  // Decrypts the payload with the key the header selects and the full
  // counter `counter`.
  bool DecryptReceived(const TK2Header& header, std::uint32_t counter, std::vector<std::uint8_t>& payload);
  void ReceiveServiceReceipt(TK2MessagePtr message);
  void ReceiveDataReceipt(TK2MessagePtr message);
  void ReceiveNegativeReceipt(TK2MessagePtr message, std::uint8_t code);
  void ApplyReceiptTags(const TK2Receipt& receipt);
  void ReceiveServicePackage(TK2MessagePtr message);
  void ReceiveKeyCommand(TK2MessagePtr message, std::uint8_t command, std::uint8_t frame_length);
  void ReceiveWorkingKeyAssignment(TK2MessagePtr message, const TK2WorkingKeyAssignment& assignment);
  void ReceiveDataPackage(TK2MessagePtr message);
  void ReceiveOutOfSequence(TK2MessagePtr message);

  // ---- Send path -----------------------------------------------------------------
  // Stamps and traces the packet handed over before, then builds the first
  // message of the lowest non-empty send queue for the wire.
  void ScheduleNext();
  // The data packet to send, and the PNum a resend keeps.
  TK2MessagePtr AssembleData(std::optional<std::uint8_t>& pnum);
  bool InFlightFramesAtFront() const;
  // The front of the data receipt queue waits for its frames' commit.
  bool DataReceiptHeld() const;
  void AcknowledgeInFlight(std::size_t count);
  // Turns the message's payload into the finished packet, with the given
  // PNum or the automatic one. False, consuming no number or counter, when
  // it would not fit the length byte.
  bool BuildPacket(TK2Message& message, std::optional<std::uint8_t> pnum);
  void StampPreviousPacket();
  void PostSentTrace();

  // Builders: each queues one message and returns false when its send queue
  // is full.
  bool Enqueue(TK2MessagePtr message, std::size_t index);
  TK2MessagePtr NewServiceMessage(TK2PacketFlags flags, Bytes payload, std::string trace_text) const;
  TK2PacketFlags AddressFlags() const;
  bool QueueStatusWord();
  bool QueueProfileRequest();
  bool QueueProfile();
  bool QueueSubscriberData(std::uint16_t subscriber, bool plain_stream);
  bool PlainReceipt(std::uint8_t code, std::uint8_t pnum, std::uint8_t acknowledged_dtype);
  // An encrypted receipt for a received service or data packet; nothing for
  // another type.
  // With a hold, it waits for the hold's commit (TK2Message::AwaitCommit).
  bool Receipt(std::uint8_t code, std::uint8_t dtype, std::uint8_t pnum,
               const std::shared_ptr<void>& hold = nullptr);
  bool QueueMasterKeyCounterRequest();
  bool QueueMasterKeyCounter();
  // This system's working key assignment; a new key also restarts the
  // device's working-key counter at 0.
  bool QueueWorkingKeyAssignment(bool answer_requested, bool new_key);

  // ---- Records ---------------------------------------------------------------------
  void PostData(std::int32_t kind, TK2MessagePtr message);
  void PostTrace(std::int32_t kind, TK2MessagePtr message, std::string text);
  // A trace of a packet that failed its early checks: fields peeked from
  // the raw bytes.
  void TraceUnparsed(TK2MessagePtr message, std::string_view utf8_text);
  // A device-form state record: Subject := the device's ID text.
  void PostState(std::uint16_t code);

  const TEngineSettings& Settings() const { return call_->Settings; }
  std::int64_t Now() const { return call_->Now; }
  TEngineOutput& Out() { return call_->Out; }

  TSendQueues& send_queues_;
  TDoubleEndedQueue& data_queue_;
  const TEngineEnvironment env_;
  TK2EngineState s_;
  // The copy of the packet handed to the wire last, for its trace once it
  // has left.
  std::unique_ptr<TK2Message> last_sent_copy_;
  // The frames of the data packet in flight, front first, as they were
  // taken from send queue 14; empty when nothing is in flight.
  std::vector<std::shared_ptr<const TK2Message>> in_flight_frames_;
  platform::Aes128 aes_{DefaultKey};
  TCall* call_ = nullptr;
};

}  // namespace kavor2::device
