#pragma once
// What the registry needs of the devices that subscribers own, and of the
// window that hears about released lines and devices. The service adapts
// its devices and implements the window. Lines are known by their IDs.
#include <cstdint>
#include <memory>
#include <string>


namespace kavor2::subscribers {

// Profile bits that belong to the owner: events delivered and cached, and
// command traces. They go when the owner does.
inline constexpr std::uint8_t kProfileGetEvent = 0x02;
inline constexpr std::uint8_t kProfileGetCmd = 0x20;
inline constexpr std::uint8_t kProfileOwnerBits = kProfileGetEvent | kProfileGetCmd;

// A device that a subscriber can own.
class IOwnedDevice {
 public:
  virtual ~IOwnedDevice() = default;
  // What tells one device from another for as long as it lives, whatever
  // its ID becomes.
  virtual const void* Identity() const = 0;
  // Twelve upper-case hexadecimal digits, most significant byte first.
  virtual std::string IdText() const = 0;
  // The ID of the line the device lives on.
  virtual std::int32_t LineId() const = 0;
  virtual std::uint8_t Profile() const = 0;
  virtual void SetProfile(std::uint8_t profile) = 0;
  // Disables the device (disconnecting it first) and gives it the default key.
  virtual void Release() = 0;
};

// What an ownership entry that went leaves for the host window.
struct TUnlockNotice {
  std::string Subject;  // the line ID in decimal, or the device's ID text
  std::string Owner;    // the owner's display text
};

// The host window as the registry sees it: the notices posted when an
// ownership entry goes. Posting never blocks; a notice posted after the
// window is gone is dropped.
class INoticeWindow {
 public:
  virtual ~INoticeWindow() = default;
  virtual void PostLineUnlocked(TUnlockNotice notice) = 0;
  virtual void PostDeviceUnlocked(TUnlockNotice notice) = 0;
};

}  // namespace kavor2::subscribers
