/*
 * Forwards posts to the host window under a mutex until Detach clears the pointer. After that,
 * posts return false and drop their record. Unlock notices become line or device state records.
 */
#include "service/host_window_port.h"

namespace kavor2::service {

void THostWindowPort::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = nullptr;
}

bool THostWindowPort::Post(std::uint32_t msg, std::unique_ptr<HostRecord> record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The lock spans the window's Post, so Detach cannot clear the window mid-post.
  return window_ && window_->Post(msg, std::move(record));
}

device::TStateDeviceMessage UnlockRecord(std::uint8_t kind, subscribers::TUnlockNotice notice) {
  device::TStateDeviceMessage record;
  record.Kind = kind;
  record.Subject = std::move(notice.Subject);
  record.Owner = std::move(notice.Owner);
  return record;
}

void THostWindowPort::PostLineUnlocked(subscribers::TUnlockNotice notice) {
  Post(WM_LINE_UNLOCKED, std::make_unique<TStateRecord>(UnlockRecord(device::kStateKindLine, std::move(notice))));
}

void THostWindowPort::PostDeviceUnlocked(subscribers::TUnlockNotice notice) {
  Post(WM_DEVICE_UNLOCKED, std::make_unique<TStateRecord>(UnlockRecord(device::kStateKindDevice, std::move(notice))));
}

}  // namespace kavor2::service
