#pragma once
// TOwnedDevice: a device as the subscriber registry sees it when a client
// owns it. The registry knows no devices; this is the one place that joins
// the two.
#include <memory>
#include <string>
#include <utility>

#include "device/device.h"
#include "subscribers/owned_objects.h"

namespace kavor2::service {

class TOwnedDevice final : public subscribers::IOwnedDevice {
 public:
  explicit TOwnedDevice(std::shared_ptr<device::TDevice> device) : device_(std::move(device)) {}

  // The registry's entry for a device: keeps the device while it is owned.
  static std::shared_ptr<subscribers::IOwnedDevice> Of(std::shared_ptr<device::TDevice> device) {
    return std::make_shared<TOwnedDevice>(std::move(device));
  }

  const void* Identity() const override { return device_.get(); }
  std::string IdText() const override { return device_->IdText(); }
  std::int32_t LineId() const override { return device_->LineId(); }
  std::uint8_t Profile() const override { return device_->Profile(); }
  void SetProfile(std::uint8_t profile) override { device_->SetProfile(profile); }
  void Release() override { device_->Release(); }

 private:
  std::shared_ptr<device::TDevice> device_;
};

}  // namespace kavor2::service
