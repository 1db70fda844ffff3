/*
 * Keeps the registered subscribers and the lists of line and device ownership entries, and does
 * all ownership teardown in one place. Every removal path ends in DestroyLineEntry or
 * DestroyDeviceEntry. Each takes the entry out of its list, undoes what owning a device set, and
 * posts a notice if a window is set. Destroying a subscriber releases its devices, then its lines,
 * and only then removes it, so the notices can still name it through DisplayTextOf.
 */
#include "subscribers/subscribers_info.h"

namespace kavor2::subscribers {

TSubscribersInfo::TSubscribersInfo(platform::EventLoop& loop) : subscribers_(loop) {}

TSubscribersInfo::~TSubscribersInfo() {
  while (subscribers_.Count() > 0) DestroySubscriber(subscribers_.Items(0));
  while (line_subscribers_.Count() > 0) DestroyLineEntry(0);
  while (device_subscribers_.Count() > 0) DestroyDeviceEntry(0);
}

void TSubscribersInfo::DeleteByConnection(std::string_view ip, std::int32_t port) {
  // A null result means no subscriber is registered over this connection, and nothing happens.
  if (TSubscriber* s = subscribers_.FindByConnection(ip, port)) DestroySubscriber(*s);
}

void TSubscribersInfo::DestroySubscriber(TSubscriber& subscriber) {
  // While it is still registered, so that the notices carry its display text.
  ReleaseDevices(subscriber.Certificate);
  ReleaseLines(subscriber.Certificate);
  subscribers_.Remove(subscriber);
}

void TSubscribersInfo::AddLineEntry(std::int32_t line_id, const platform::Guid& owner) {
  line_subscribers_.Add(TLineSubscriber{line_id, owner});
}

void TSubscribersInfo::AddDeviceEntry(std::shared_ptr<IOwnedDevice> device, const platform::Guid& owner) {
  device_subscribers_.Add(TDeviceSubscriber{std::move(device), owner});
}

void TSubscribersInfo::ReleaseLines(const platform::Guid& owner, std::int32_t line_id) {
  if (line_id != kEveryLine) {
    int i = line_subscribers_.IndexOf(
        [&](const TLineSubscriber& e) { return e.OwnerCertificate == owner && e.LineId == line_id; });
    if (i >= 0) DestroyLineEntry(i);
    return;
  }
  // i moves on only past a kept entry, because Take erases at i and shifts the rest down. With
  // owners [A, B, A] and owner A: the first A is removed at 0, B is passed at 0, and the last A,
  // now at 1, is removed.
  for (int i = 0; i < line_subscribers_.Count();) {
    if (line_subscribers_.Items(i).OwnerCertificate == owner) {
      DestroyLineEntry(i);
    } else {
      ++i;
    }
  }
}

void TSubscribersInfo::ReleaseDevices(const platform::Guid& owner, const void* device) {
  if (device) {
    int i = device_subscribers_.IndexOf(
        [&](const TDeviceSubscriber& e) { return e.OwnerCertificate == owner && e.Device->Identity() == device; });
    if (i >= 0) DestroyDeviceEntry(i);
    return;
  }
  // The same scan as in ReleaseLines: i advances only past entries of other owners.
  for (int i = 0; i < device_subscribers_.Count();) {
    if (device_subscribers_.Items(i).OwnerCertificate == owner) {
      DestroyDeviceEntry(i);
    } else {
      ++i;
    }
  }
}

void TSubscribersInfo::RemoveDeviceEntry(const void* device) {
  int i = device_subscribers_.IndexOf([&](const TDeviceSubscriber& e) { return e.Device->Identity() == device; });
  if (i >= 0) DestroyDeviceEntry(i);
}

void TSubscribersInfo::RemoveLineDevices(std::int32_t line_id) {
  for (int i = 0; i < device_subscribers_.Count();) {
    // Asks each device for its current LineId, not the line it was on when the entry was added.
    if (device_subscribers_.Items(i).Device->LineId() == line_id) {
      DestroyDeviceEntry(i);
    } else {
      ++i;
    }
  }
}

void TSubscribersInfo::DestroyLineEntry(int index) {
  // Taken out first: a released object can then find the lists consistent.
  std::unique_ptr<TLineSubscriber> entry = line_subscribers_.Take(index);
  TUnlockNotice notice;
  notice.Subject = std::to_string(entry->LineId);
  notice.Owner = subscribers_.DisplayTextOf(entry->OwnerCertificate);
  if (window_) window_->PostLineUnlocked(std::move(notice));
}

void TSubscribersInfo::DestroyDeviceEntry(int index) {
  // The entry keeps its shared_ptr to the device until this function returns, so the reference
  // below stays valid after Take.
  std::unique_ptr<TDeviceSubscriber> entry = device_subscribers_.Take(index);
  IOwnedDevice& device = *entry->Device;
  // Clears only the owner bits and keeps the rest: a profile of 0x23 becomes 0x23 & ~0x22 = 0x01.
  device.SetProfile(static_cast<std::uint8_t>(device.Profile() & ~kProfileOwnerBits));
  device.Release();
  TUnlockNotice notice;
  // Read after Release, so the notice carries the ID text the device has once it is released.
  notice.Subject = device.IdText();
  notice.Owner = subscribers_.DisplayTextOf(entry->OwnerCertificate);
  if (window_) window_->PostDeviceUnlocked(std::move(notice));
}

}  // namespace kavor2::subscribers
