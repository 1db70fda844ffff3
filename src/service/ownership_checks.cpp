/*
 * Decides who holds a line or a device by searching the subscriber registry's line and device
 * entries and comparing owner certificates with the caller's. The lock-state functions report
 * mine, other (with the holder's display text) or an empty TLockInfo. The access checks turn that
 * state into true, or into an XML-RPC fault carrying a detail text. The owner lookups resolve the
 * holding subscriber itself.
 */
#include "service/ownership_checks.h"

#include "service/api_faults.h"
#include "service/api_prologue.h"

namespace kavor2::service {

// Only the first entry with this line ID counts. No entry yields an empty TLockInfo.
TLockInfo LineLockState(const subscribers::TSubscribersInfo& registry, const platform::Guid& certificate,
                        std::int32_t line_id) {
  const subscribers::TLineSubscribers& entries = registry.LineSubscribers();
  const int i = entries.IndexOf([&](const subscribers::TLineSubscriber& e) { return e.LineId == line_id; });
  if (i < 0) return {};
  const platform::Guid& owner = entries.Items(i).OwnerCertificate;
  // The owner text is filled only when someone else holds the line.
  if (owner == certificate) return {lsMine, {}};
  return {lsOther, registry.DisplayTextOf(owner)};
}

std::string LineDetail(std::int32_t line_id) {
  std::string detail(kLineDetail);
  detail += std::to_string(line_id);
  detail += ' ';
  return detail;
}

// True only when the caller holds the line. In every other case a fault is set on result and the
// caller should answer with it.
bool CheckLineAccess(xmlrpc::TRpcFunction& result, const subscribers::TSubscribersInfo& registry,
                     const platform::Guid& certificate, std::int32_t line_id) {
  const TLockInfo lock = LineLockState(registry, certificate, line_id);
  switch (lock.State) {
    case lsMine:
      return true;
    case lsUnlocked:
      SetFault(result, kObjectUnlocked, LineDetail(line_id));
      return false;
    case lsOther:
      SetFault(result, kLockedByOther, LineDetail(line_id) + lock.Owner);
      return false;
  }
  // Reached only for a state outside the three cases, which is refused as well.
  return false;
}

// Unlike LineLockState, this goes on past entries whose certificate finds no subscriber. It
// returns nullptr when none resolves.
subscribers::TSubscriber* LineOwner(const subscribers::TSubscribersInfo& registry,
                                    std::int32_t line_id) {
  const subscribers::TLineSubscribers& entries = registry.LineSubscribers();
  for (int i = 0; i < entries.Count(); ++i) {
    const subscribers::TLineSubscriber& e = entries.Items(i);
    if (e.LineId != line_id) continue;
    if (subscribers::TSubscriber* s = registry.FindByCertificate(e.OwnerCertificate)) return s;
  }
  return nullptr;
}

// True when no device on the line is held under a different certificate. On false, owner gets the
// first such holder's display text; it is left untouched on true.
bool LineDevicesFree(const subscribers::TSubscribersInfo& registry, const platform::Guid& certificate,
                     std::int32_t line_id, std::string& owner) {
  const subscribers::TDeviceSubscribers& entries = registry.DeviceSubscribers();
  const int i = entries.IndexOf([&](const subscribers::TDeviceSubscriber& e) {
    return e.Device->LineId() == line_id && e.OwnerCertificate != certificate;
  });
  if (i < 0) return true;
  owner = registry.DisplayTextOf(entries.Items(i).OwnerCertificate);
  return false;
}

TLockInfo DeviceLockState(const subscribers::TSubscribersInfo& registry, const platform::Guid& certificate,
                          const device::TDevice& device) {
  const subscribers::TDeviceSubscribers& entries = registry.DeviceSubscribers();
  // Matches by object address, not ID text, so another TDevice with the same ID does not count.
  const int i = entries.IndexOf([&](const subscribers::TDeviceSubscriber& e) { return e.Device->Identity() == &device; });
  if (i < 0) return {};
  const platform::Guid& owner = entries.Items(i).OwnerCertificate;
  if (owner == certificate) return {lsMine, {}};
  return {lsOther, registry.DisplayTextOf(owner)};
}

// Same shape as LineDetail: the prefix, the ID text, then a space.
std::string DeviceDetail(const std::string& id_text) {
  std::string detail(kDeviceDetail);
  detail += id_text;
  detail += ' ';
  return detail;
}

// Returns true only for the caller's own device, and sets kObjectUnlocked or kLockedByOther
// otherwise.
bool CheckDeviceAccess(xmlrpc::TRpcFunction& result, const subscribers::TSubscribersInfo& registry,
                       const platform::Guid& certificate, const device::TDevice& device) {
  const TLockInfo lock = DeviceLockState(registry, certificate, device);
  switch (lock.State) {
    case lsMine:
      return true;
    case lsUnlocked:
      SetFault(result, kObjectUnlocked, DeviceDetail(device.IdText()));
      return false;
    case lsOther:
      SetFault(result, kLockedByOther, DeviceDetail(device.IdText()) + lock.Owner);
      return false;
  }
  return false;
}

// Skips entries for this device whose certificate resolves to no subscriber, and returns nullptr
// when none resolves.
subscribers::TSubscriber* DeviceOwner(const subscribers::TSubscribersInfo& registry,
                                      const device::TDevice& device) {
  const subscribers::TDeviceSubscribers& entries = registry.DeviceSubscribers();
  for (int i = 0; i < entries.Count(); ++i) {
    const subscribers::TDeviceSubscriber& e = entries.Items(i);
    if (e.Device->Identity() != &device) continue;
    if (subscribers::TSubscriber* s = registry.FindByCertificate(e.OwnerCertificate)) return s;
  }
  return nullptr;
}

}  // namespace kavor2::service
