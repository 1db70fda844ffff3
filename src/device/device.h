#pragma once
// TDevice: one field device as the rest of the system sees it: its identity
// and address on its line, the settings clients change, its hand-over queues
// and sub-devices, around the K2 engine (TK2Engine) that runs its protocol.
//
// Threads and locks. A device is shared (std::shared_ptr) by the registry
// and by every thread working on it, so it lives until the last of them lets
// it go, whenever the registry deletes it. Its state falls in four groups:
//
// - Set by the registry before the device is published and never changed:
//   LineID, AddedByClient, SenderOnWire, ReceiverOnWire, KeyExchangeTimeOut
//   and the line.
// - Settings and flags that the API and the line threads read and write
//   directly: atomics.
// - The queues: each locks itself (TDoubleEndedQueue), so the line threads
//   and clients hand messages over without waiting for a tick.
// - Everything else (the engine, the identity, the sub-devices) is guarded
//   by the device's one lock. The tick holds it for its whole run.
//
// Lock order, outermost first: the line's LineLock, SetEnabled's own lock,
// the device's lock, then the line's own-ID lock, the session's sink and a
// queue's lock. SetEnabled(false) waits for the tick with none of the
// device's locks held but its own, so it is never called from the tick.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/device_clock.h"
#include "device/device_events.h"
#include "device/device_line.h"
#include "device/double_ended_queue.h"
#include "device/fixed_keys.h"
#include "device/id_key_text.h"
#include "device/k2_frames.h"
#include "device/k2_engine.h"
#include "device/k2_header.h"
#include "device/k2_message.h"
#include "device/k2_packet_format.h"
#include "device/sub_device.h"
#include "device/traffic_counters.h"
#include "platform/aes128.h"

namespace kavor2::device {

// Queue bounds. A device that floods the line, or a client that submits
// faster than the device takes, loses the excess instead of the process
// growing without limit.
inline constexpr std::size_t kInQueueCapacity = 1024;
inline constexpr std::size_t kWireQueueCapacity = 256;
inline constexpr std::size_t kDataQueueCapacity = 4096;
inline constexpr std::size_t kSendQueueCapacity = TDoubleEndedQueue::kDefaultCapacity;

// ---- Flag sets ----------------------------------------------------------------

// IdExchange (Ethernet ID exchange).
inline constexpr std::uint8_t ieIdReceived = 0x01;  // the device's ID was received
inline constexpr std::uint8_t ieIdSent = 0x02;      // this system's ID was sent to the device

// ---- Defaults -----------------------------------------------------------------

inline constexpr std::uint8_t kNoShortAddr = 255;
inline constexpr std::int32_t kDefaultLiveMessageTimeOut = 10;  // s
inline constexpr std::int32_t kDefaultCommandTimeOut = 2000;    // ms
inline constexpr std::int32_t kDefaultConnectTimeOut = 30;      // s
inline constexpr std::int32_t kDefaultKeyExchangeTimeOut = 2;   // s
inline constexpr std::uint8_t kInitialBusToggle = 0x20;
inline constexpr std::uint8_t kInitialBusStatus = 0x0F;

// The serial bus link of a device.
enum class TBusLink : std::uint8_t {
  Unlinked,     // no short address in use: addressed by its ID
  Linked,       // linked at its short address
  Unconfirmed,  // linked, but a transaction failed: addressed by its ID
};

class TDevice final : public std::enable_shared_from_this<TDevice> {
 public:
  // events may be null: the records are then dropped. It must outlive the
  // device. Parts of the clock left empty are the system's. Destroying a
  // device does not disconnect it: the registry's deletion disables it
  // first.
  TDevice(IDeviceEvents* events, TDeviceClock clock);
  ~TDevice();
  TDevice(const TDevice&) = delete;
  TDevice& operator=(const TDevice&) = delete;

  // ---- Set before publication ------------------------------------------------
  std::int32_t LineID = 0;
  bool AddedByClient = false;
  bool SenderOnWire = false;
  bool ReceiverOnWire = false;
  std::int32_t KeyExchangeTimeOut = kDefaultKeyExchangeTimeOut;
  // Receipts for data wait until the host lets go of the frames' records
  // (TEngineSettings::HoldDataReceipts): set when the host keeps them durably.
  bool HoldDataReceipts = false;
  // The device's line, for LineAddress and the line's traffic counters.
  // Set by the registry, before publication.
  void SetLine(const std::shared_ptr<IDeviceLine>& line);

  // ---- Traffic counters ------------------------------------------------------------
  // The device's own traffic: packets it handled and built, and what it
  // found in them. Any thread reads them. Its line counts its packets in and
  // out itself, at the wire, where it also sees those of no device.
  TTrafficCounters Counters;
  // Bumps the device's counter and the same one of its line (the errors,
  // retransmissions, connects and disconnects).
  void CountTraffic(TTrafficCounters::Counter TTrafficCounters::*counter);

  // ---- Identity ------------------------------------------------------------------
  DeviceId Id() const;
  DeviceId PrevId() const;
  // When different from Id: PrevId := Id, Id := id. Returns whether it changed.
  bool SetId(const DeviceId& id);
  std::string IdText() const;  // IdToText(Id)
  std::string Host() const;
  void SetHost(std::string host);
  // The local interface address through which the device is reached; empty
  // means all interfaces.
  std::string LocalAddress() const;
  void SetLocalAddress(std::string address);
  // ReverseId(OwnId of the line); the last value found when the line is gone.
  DeviceId LineAddress() const;

  // ---- Settings and flags shared with the API and the line threads -------
  std::atomic<std::int32_t> Port{0};
  std::atomic<std::uint8_t> ShortAddr{kNoShortAddr};
  std::atomic<bool> PrimaryID{false};
  std::atomic<bool> PrimaryIP{false};
  std::atomic<bool> PrimaryPort{false};
  std::atomic<bool> Enabled{false};  // changed only through SetEnabled
  // The engine's logical connection, as it stood after its last run. Any
  // thread.
  bool Connected() const { return connected_.load(); }
  std::atomic<bool> IsLiveMessage{true};
  std::atomic<std::int32_t> LiveMessageTimeOut{kDefaultLiveMessageTimeOut};  // s
  std::atomic<std::int32_t> CommandTimeOut{kDefaultCommandTimeOut};          // ms
  std::atomic<std::int32_t> ConnectTimeOut{kDefaultConnectTimeOut};          // s
  // Traffic of the device is traced; nothing turns it off.
  const bool TraceOn = true;

  // Ethernet ID exchange.
  std::atomic<std::uint8_t> IdExchange{0};  // ieIdReceived | ieIdSent
  std::atomic<bool> IdRequestDue{true};
  std::atomic<std::int64_t> LastIdRequest{0};
  // Serial bus link.
  std::atomic<TBusLink> BusLink{TBusLink::Unlinked};
  std::atomic<std::uint8_t> RxToggle{kInitialBusToggle};
  std::atomic<std::uint8_t> TxToggle{kInitialBusToggle};
  std::atomic<std::uint8_t> BusStatus{kInitialBusStatus};
  bool Linked() const { return BusLink != TBusLink::Unlinked; }
  bool LinkConfirmed() const { return BusLink == TBusLink::Linked; }
  // Linked (confirmed) when true, Unlinked when false.
  void SetLinked(bool value) { BusLink = value ? TBusLink::Linked : TBusLink::Unlinked; }
  // A linked device whose transaction failed is addressed by its ID until it
  // links again; otherwise nothing changes.
  void WithdrawLinkConfirmation();

  // ---- The engine ----------------------------------------------------------------
  // The counter's ticks per second, read once at construction.
  const std::int64_t Frequency;
  std::int64_t CounterNow() const { return clock_.Counter(); }
  // A copy of the protocol state (keys, counters, numbers, timers).
  TK2EngineState EngineState() const;
  // Replaces it whole: for tools and tests that start a device from a known
  // state.
  void RestoreEngineState(const TK2EngineState& state);

  // ---- Queues ------------------------------------------------------------------------
  TDoubleEndedQueue InQueue{kInQueueCapacity};
  TDoubleEndedQueue WireQueue{kWireQueueCapacity};
  TDoubleEndedQueue DataQueue{kDataQueueCapacity};
  TSendQueues SendQueues;

  // ---- Keys and settings behind the API ----------------------------------------
  std::string MasterKeyText() const;  // KeyToText(MasterKey)
  void SetMasterKey(const DeviceKey& key);
  // MasterKey := TextToKey(text), then SetEnabled(true). Throws
  // platform::RangeError for a text of more than 32 leading hex digits,
  // changing nothing.
  void SetMasterKeyText(std::string_view text);
  // SetEnabled(false), then MasterKey := DefaultKey.
  void Release();

  // Disabling a connected device first drops its queued traffic, queues the
  // logical disconnect and waits, for at most kDisconnectWait, until that
  // has left the device (send queue 13 and the wire queue empty); then, when
  // the value changes, Reset. Blocks its caller for up to that long.
  void SetEnabled(bool value);
  static constexpr std::chrono::milliseconds kDisconnectWait{1100};
  // SetEnabled(false) for a device whose line threads have stopped: the
  // logical disconnect is queued but nobody would send it, so it does not
  // wait.
  void DisableStopped();

  // Drops the connection and all queued traffic (posting state 0 when it was
  // connected), empties the sub-device list and restarts the ID exchange.
  // Packet numbers, key counters, TxWorkKey, the settings and Id survive.
  // For a change the client asked for: enabling, disabling, deletion.
  void Reset();
  // Reset for a connection lost without the client asking (the device fell
  // silent or says it holds none): the client's data, the unacknowledged
  // frames of send queue 14 and DataQueue, stays for the next connection,
  // where it goes again, possibly a second time.
  void LoseConnection();

  std::uint8_t ProfileByte() const;
  std::uint8_t Profile() const { return ProfileByte(); }
  // When different: Profile := profile, and when connected ProfileChanged so
  // that a status word goes out.
  void SetProfile(std::uint8_t profile);
  bool GetEvent() const { return (ProfileByte() & kProfileGetEvent) != 0; }
  bool GetCmd() const { return (ProfileByte() & kProfileGetCmd) != 0; }
  void SetGetEvent(bool on) { SetProfileBit(kProfileGetEvent, on); }
  void SetGetCmd(bool on) { SetProfileBit(kProfileGetCmd, on); }

  std::int32_t LineId() const { return LineID; }

  // 0 to kMaxRandomValue from the OS random source.
  static std::uint32_t RandomValue();
  // A fresh GUID as a working key.
  static DeviceKey NewGuid();

  // ---- Hand-over operations (ownership moves with the message) --------------
  // Each returns false when the queue refused the message (full).
  bool PushReceived(TK2MessagePtr message);
  bool InQueueEmpty() const { return InQueue.IsEmpty(); }
  TK2MessagePtr PopReceived() { return InQueue.TryPopFront(); }  // null when empty
  bool PushWire(TK2MessagePtr message);
  bool WireQueueEmpty() const { return WireQueue.IsEmpty(); }
  std::shared_ptr<const TK2Message> PeekWire() const { return WireQueue.TryPeekFront(); }
  // A packet taken off the wire queue makes room for the next: the device
  // is marked for its tick.
  TK2MessagePtr PopWire() {
    TK2MessagePtr taken = WireQueue.TryPopFront();
    if (taken) WakeLine();
    return taken;
  }
  // Takes the peeked message only when it is still the front (a Reset in
  // between has not dropped it).
  TK2MessagePtr PopWire(const std::shared_ptr<const TK2Message>& peeked) {
    TK2MessagePtr taken = WireQueue.PopFrontIf(peeked.get());
    if (taken) WakeLine();
    return taken;
  }
  bool PushData(TK2MessagePtr message);
  bool DataQueueEmpty() const { return DataQueue.IsEmpty(); }
  TK2MessagePtr PopData() { return DataQueue.TryPopFront(); }
  // Appends to SendQueues[index]; throws platform::RangeError for an index
  // past 14.
  bool Enqueue(TK2MessagePtr message, std::size_t index);

  // Client data for the data stream: a message whose Data and Plain hold the
  // bytes, into DataQueue.
  bool SubmitData(std::vector<std::uint8_t> stream);
  // The most bytes of data one data packet of this device carries: a longer
  // frame can never be sent.
  std::size_t MaxDataFrame() const { return MaxPayload(SenderOnWire, ReceiverOnWire, true); }
  // A client service packet: encrypted into send queue 13, plain into 1. Queued whether or not the device is connected.
  bool SubmitService(std::vector<std::uint8_t> stream, bool encrypted);
  // Empties the sub-device list and queues a routes request for every route.
  void RequestSubDevices();

  // The address flags this device's packets carry.
  TK2PacketFlags AddressFlags() const;
  // Queues the logical disconnect (send queue 13) when connected. Returns
  // whether it queued one.
  bool QueueLogicalDisconnect();
  // Queues a routes request for sub-devices of that address type (0: all).
  bool QueueRoutesRequest(std::uint8_t type, const DeviceId& address);

  // A route command from the device (the service packet's payload): records
  // the sub-device and posts 10 for a new one, 8 or 9 for a known one that
  // reports state 0 or 1. A report too short to hold its fields, or of a new
  // sub-device past the list's limit, changes nothing.
  void ReportRoute(ByteView payload);
  // Copies, for the API's readers.
  std::vector<TSubDevice> SubDeviceList() const;
  std::optional<TSubDevice> FindSubDeviceByText(std::string_view text) const;

  // ---- Protocol engine ----------------------------------------------------------
  // Run by the line's top-level thread. The engine does no I/O of its own:
  // received packets come from InQueue, built packets go to WireQueue,
  // records go to the events and time comes from the clock. Nothing a device
  // sends makes them throw; a refused packet becomes a trace.

  // One run of the engine with at most one received packet from InQueue
  // (see TK2Engine::Tick). Returns NextTickDue as it stands after the run.
  std::int64_t Tick();
  // The counter value at which the next Tick has something to do: at or
  // before CounterNow() when it has now, otherwise the earliest of the
  // engine's timers; kNeverDue when nothing but new work from outside can
  // give it any.
  std::int64_t NextTickDue() const;
  static constexpr std::int64_t kNeverDue = TK2Engine::kNeverDue;
  // Whether work was handed to the device since the last call (a received
  // packet, a submission, a packet taken off the wire queue, a setting that
  // needs a status word); clears the mark. The line's top-level thread asks
  // before each tick.
  bool TakeWakePending() { return wake_pending_.exchange(false); }
  // Checks, decrypts and handles one received packet, which it consumes
  // (posted as a trace or as data records, or dropped).
  void Receive(TK2MessagePtr message);
  // Receive for a disabled device: a trace, and for a packet whose length
  // and CRC are right a plain receipt with code 5.
  void RejectDisabled(TK2MessagePtr message);
  // Merges a received status word into the profile (see
  // TK2Engine::ApplyStatusWord).
  void ApplyStatusWord(std::uint8_t status);

  // ---- Records for the host ---------------------------------------------------
  // Stamps the message (TimeText, Device, DeviceText) and posts it as a data
  // record of that kind.
  void PostDeviceData(std::int32_t kind, TK2MessagePtr message);

 private:
  void SetProfileBit(std::uint8_t bit, bool on);
  void ApplyEnabled(bool value, bool wait_for_disconnect);
  void ResetLocked(bool keep_client_data);
  // The identity and settings the engine reads, under the lock.
  TEngineSettings SettingsLocked() const;
  DeviceId LineAddressLocked() const;
  // A device ID packed into one word, so that the line threads' lookups read
  // it without the device's lock (which a tick holds).
  static std::uint64_t PackId(const DeviceId& id);
  static DeviceId UnpackId(std::uint64_t packed);
  // Carries out what an engine run returned, in its order, under the lock.
  void ApplyLocked(TEngineOutput output);
  void ApplyRouteLocked(const TK2Route& route);
  void PostDataLocked(std::int32_t kind, TK2MessagePtr message);
  void PostStateRecord(std::uint16_t code, std::unique_ptr<TStateDeviceMessage> record);

  // Marks the device for its line's top-level thread and wakes the line's
  // threads. Any thread, with or without the lock.
  void WakeLine();
  // The hold of a received data packet's frames: letting the last of it go
  // wakes the device, whose receipt can then go out.
  std::shared_ptr<void> NewCommitHold();

  std::atomic<bool> wake_pending_{true};
  std::atomic<bool> connected_{false};
  IDeviceEvents* const events_;
  const TDeviceClock clock_;
  std::mutex enable_mutex_;  // one SetEnabled at a time

  // The device's one lock, over everything below.
  mutable std::mutex mutex_;
  TK2Engine engine_;
  TSubDevices sub_devices_;
  // Written under the lock, read by anyone.
  std::atomic<std::uint64_t> id_{0};
  std::atomic<std::uint64_t> prev_id_{0};
  std::string host_;
  std::string local_address_;
  mutable DeviceId line_address_{};
  // Set with the line, before publication, so that any thread reads them
  // without the lock.
  std::weak_ptr<IDeviceLine> line_;
  std::shared_ptr<TTrafficCounters> line_counters_;
};

}  // namespace kavor2::device
