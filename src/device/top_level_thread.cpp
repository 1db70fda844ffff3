#include "device/top_level_thread.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "device/device.h"
#include "device/devices.h"
#include "device/kavor_session.h"
#include "device/lines.h"

namespace kavor2::device {

TTopLevelThread::TTopLevelThread(TLine& line) : TAbstractThread(line) {}

TTopLevelThread::~TTopLevelThread() { TerminateAndWait(); }

void TTopLevelThread::Execute() {
  using Clock = TWakeSignal::Clock;
  while (!Terminated()) {
    const Clock::time_point pass = Clock::now();
    const std::chrono::nanoseconds sleep = ServeDevices();
    // Work due at once waits for the next pass, about 1 ms on; new work
    // handed to the line wakes the thread before that.
    WaitForWork(sleep.count() <= 0 ? pass + kPassPause : Clock::now() + sleep);
  }
  // Deleted devices are not kept alive by a stopped line.
  turns_.clear();
  devices_.Clear();
}

void TTopLevelThread::Refresh() {
  if (!devices_.Refresh(Line().Session().Devices(), Line().ID)) return;
  // Every device of the new list is ticked on this pass, which costs nothing
  // for one that has no work and spares matching old entries.
  turns_.clear();
  for (const std::shared_ptr<TDevice>& device : devices_.Devices()) turns_.push_back({device, 0});
}

std::chrono::nanoseconds TTopLevelThread::ServeDevices() {
  Refresh();
  const TDeviceClock& clock = Line().Session().Environment().Clock;
  const std::int64_t frequency = clock.Frequency > 0 ? clock.Frequency : 1;
  const auto now_steady = std::chrono::steady_clock::now();
  const bool heartbeat = now_steady - last_heartbeat_ >= kHeartbeat;
  if (heartbeat) last_heartbeat_ = now_steady;

  const std::int64_t now = clock.Counter();
  std::int64_t earliest = TDevice::kNeverDue;
  for (TDeviceTurn& turn : turns_) {
    const bool marked = turn.Device->TakeWakePending();
    if (marked || heartbeat || turn.Due <= now) {
      try {
        turn.Due = turn.Device->Tick();
      } catch (const std::exception& e) {
        // One device's failure must not stop the line; it is reported and
        // ticked again on the next pass.
        Line().ReportError(turn.Device.get(), e.what());
        turn.Due = 0;
      } catch (...) {
        Line().ReportError(turn.Device.get(), "unknown error");
        turn.Due = 0;
      }
    }
    earliest = std::min(earliest, turn.Due);
  }
  const auto until_heartbeat = kHeartbeat - (std::chrono::steady_clock::now() - last_heartbeat_);
  if (earliest == TDevice::kNeverDue) return std::max(std::chrono::nanoseconds(0), until_heartbeat);
  const std::int64_t wait = earliest - clock.Counter();
  if (wait <= 0) return std::chrono::nanoseconds(0);
  // Counter ticks to nanoseconds without overflow for waits up to the heartbeat.
  const auto ns = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<long double>(wait) * 1e9L /
                                                                      static_cast<long double>(frequency)));
  return std::clamp<std::chrono::nanoseconds>(ns, std::chrono::nanoseconds(0), until_heartbeat);
}

}  // namespace kavor2::device
