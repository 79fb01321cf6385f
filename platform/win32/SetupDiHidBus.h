#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/HidBus.h"

// The machine's HID bus through the system's device set-up and HID class
// calls: the interfaces of the HID class, their identifiers from the device's
// attributes, and the registry watch for device changes.
class CSetupDiHidBus : public CHidBus {
 public:
  std::vector<CHidInterface> ListInterfaces() override;
  using CHidBus::OpenPath;
  std::unique_ptr<CHidDevice> OpenPath(const std::string& strPath, CDeviceOpenError& error) override;
  std::unique_ptr<CDeviceHold> HoldExclusive(const std::string& strPath, CDeviceOpenError& error) override;
  std::unique_ptr<CHidChangeWatch> WatchChanges() override;
};
