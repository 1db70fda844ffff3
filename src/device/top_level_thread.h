#pragma once
// TTopLevelThread: a line's thread that runs the ticks of the line's devices
// (timers, key exchange, received packets, scheduling). It sleeps until work
// is handed to the line (a received packet, a submission, a packet taken off
// the wire) or the earliest time-out of its devices falls due, and then, in
// one pass, ticks every device that has work: a burst from every device of
// the line is taken in one pass, not one device per pass. A pass that leaves
// work due at once is followed by the next after about 1 ms. Every device is
// also ticked at least once per kHeartbeat. An error of one device's tick
// ends that device's turn only, and is reported (TLine::ReportError).
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "device/devices.h"
#include "device/line_thread.h"

namespace kavor2::device {

class TDevice;

class TTopLevelThread final : public TAbstractThread {
 public:
  static constexpr std::chrono::milliseconds kPassPause{1};
  static constexpr std::chrono::milliseconds kHeartbeat{1000};

  // Created suspended; the line must outlive the thread.
  explicit TTopLevelThread(TLine& line);
  ~TTopLevelThread() override;

 protected:
  void Execute() override;

 private:
  struct TDeviceTurn {
    std::shared_ptr<TDevice> Device;
    std::int64_t Due = 0;  // counter value; 0: at once
  };

  // Ticks every device that has work or is due; returns how long the thread
  // may sleep (zero when work is due at once).
  std::chrono::nanoseconds ServeDevices();
  void Refresh();

  TLineDeviceList devices_;
  std::vector<TDeviceTurn> turns_;
  std::chrono::steady_clock::time_point last_heartbeat_{};
};

}  // namespace kavor2::device
