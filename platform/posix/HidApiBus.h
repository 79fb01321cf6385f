#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/HidBus.h"

// The machine's HID bus through hidapi's hidraw backend. hidapi keeps its last
// error in one global, so every call that may set it runs under one lock.
class CHidApiBus : public CHidBus {
 public:
  CHidApiBus() = default;
  ~CHidApiBus() override;
  CHidApiBus(const CHidApiBus&) = delete;
  CHidApiBus& operator=(const CHidApiBus&) = delete;

  std::vector<CHidInterface> ListInterfaces() override;
  using CHidBus::OpenPath;
  std::unique_ptr<CHidDevice> OpenPath(const std::string& strPath, CDeviceOpenError& error) override;
  std::unique_ptr<CDeviceHold> HoldExclusive(const std::string& strPath, CDeviceOpenError& error) override;
  std::unique_ptr<CHidChangeWatch> WatchChanges() override;
};
