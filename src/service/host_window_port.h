#pragma once
// The host window as its posters see it. Detaching it (when the window is
// destroyed at shutdown) turns every later post into a no-op, so objects
// that outlive the window never reach a freed one.
#include <memory>
#include <mutex>

#include "service/host_messages.h"
#include "subscribers/owned_objects.h"

namespace kavor2::service {

// The host's record of an unlock notice: Kind line or device, Subject and
// Owner from the notice.
device::TStateDeviceMessage UnlockRecord(std::uint8_t kind, subscribers::TUnlockNotice notice);

class THostWindowPort final : public IHostPoster, public subscribers::INoticeWindow {
 public:
  explicit THostWindowPort(HostWindow& window) : window_(&window) {}
  THostWindowPort(const THostWindowPort&) = delete;
  THostWindowPort& operator=(const THostWindowPort&) = delete;

  // From here on posts go nowhere. Any thread.
  void Detach();

  bool Post(std::uint32_t msg, std::unique_ptr<HostRecord> record = nullptr) override;
  void PostLineUnlocked(subscribers::TUnlockNotice notice) override;
  void PostDeviceUnlocked(subscribers::TUnlockNotice notice) override;

 private:
  std::mutex mutex_;  // the liveness thread posts too
  HostWindow* window_;
};

}  // namespace kavor2::service
