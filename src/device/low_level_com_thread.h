#pragma once
// TLowLevelComThread: the low-level thread of a serial line. It is the only
// master of the bus and runs one bus transaction per pass, chosen by a
// stride scheduler among four kinds of work: polling a linked device (0),
// sending one queued packet (1), discovery (2: search for devices without
// an address, linking of devices the host added, a one-time scan of the
// free short addresses) and refreshing a link (3). During a search the
// scheduler runs with the search weights, so discovery gets half the bus.
//
// Each pass holds the line's LineLock for the whole transaction, so no
// device of the line is added or deleted in the middle of one. Passes follow
// each other 1 ms apart while there is bus work; once a run of passes found
// none (no device to poll, link or send for, no search), the thread sleeps
// until the line is handed work or a second has passed. Received K2
// packets go to the device's InQueue from inside Poll, on this thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/com_kavor.h"
#include "device/id_key_text.h"
#include "device/line_thread.h"
#include "device/stride_scheduler.h"

namespace kavor2::device {

class TDevice;

class TLowLevelComThread final : public TAbstractThread, private ISerialFrameObserver {
 public:
  enum TWorkKind : std::size_t { wkPoll = 0, wkSend = 1, wkDiscover = 2, wkRefresh = 3 };
  enum TDiscoveryStep : std::uint8_t { dsSearch = 0, dsLink = 1, dsScan = 2 };

  // Created suspended; installs the receive handler on the transport. The
  // line and the transport must outlive the thread.
  TLowLevelComThread(TLine& line, TComKavor& transport);
  ~TLowLevelComThread() override;

  // One pass of the run: choose, do the work under LineLock, consume. The
  // run calls it between pauses; tests may call it on a thread never
  // started. Returns the kind chosen.
  std::size_t Step();

  // Whether the last Step put anything on the bus.
  bool LastStepUsedBus() const { return bus_used_; }
  const TStrideScheduler& Scheduler() const { return scheduler_; }
  bool ScanFinished() const { return last_scan_address_ >= kScanEnd; }
  std::uint8_t SearchStep() const { return search_step_; }

 protected:
  void Execute() override;

 private:
  static constexpr std::uint16_t kScanEnd = 127;

  // Each kind of work returns whether it used the bus.
  bool PollNext();
  bool SendNext();
  // Sets `schedule_reset` when the search mode changed: the schedule was
  // reset.
  bool Discover(bool& schedule_reset);
  bool RefreshNext();
  bool SearchStepWork();
  bool LinkStepWork();
  bool ScanStepWork();
  // Connects the device of this line with that ID, or adds it first.
  void TakeFound(const DeviceId& id);
  void AddFound(const DeviceId& id);

  using TCondition = bool (*)(const TDevice& device);
  // Round robin over the session's devices from after `position`: the
  // first device of this line that meets the condition; its index goes to
  // position.
  std::shared_ptr<TDevice> NextDevice(std::size_t& position, TCondition condition) const;

  void HandleReceived();
  // The capture's record of a link frame; a data frame's K2 packet is
  // inspected against its device.
  void SerialFrame(TCaptureDirection direction, TSerialFrameType type, std::span<const std::uint8_t> frame,
                   ICommDevice* device, TCheck check, TCaptureFate fate) override;

  TComKavor& transport_;
  const TCaptureTap& capture_;
  // The key counter of the packet being sent, for its inspection.
  std::uint32_t sending_key_counter_ = 0;
  TStrideScheduler scheduler_;
  std::array<std::size_t, TStrideScheduler::kKinds> positions_{};
  std::uint8_t search_step_ = dsScan;
  std::uint16_t last_scan_address_ = 0;
  std::size_t last_link_device_ = 1;
  bool bus_used_ = false;
};

}  // namespace kavor2::device
