#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

#include "platform/HidBus.h"

// The keys under HKEY_LOCAL_MACHINE under which the system lists devices:
// the HID class driver's own from Windows 8 (version 6.2) on, the device
// classes before (and wherever the version reads otherwise).
constexpr char REG_KEY_HIDUSB_ENUM[] = "SYSTEM\\CurrentControlSet\\Services\\HidUsb\\Enum";
constexpr char REG_KEY_DEVICE_CLASSES[] = "SYSTEM\\CurrentControlSet\\Control\\DeviceClasses\\";

// The key watched on a system of that version.
const char* DeviceChangeKey(DWORD nMajorVersion, DWORD nMinorVersion);
// The key watched on this system, by the version it reports (read once).
const char* SystemDeviceChangeKey();

// Device-change notification from the registry: a value set anywhere under
// the watched key counts as a change, of a device it cannot name (told as
// CHANGE_UNKNOWN: the bus is listed again).
class CRegistryChangeWatch : public CHidChangeWatch {
 public:
  // Watches the key for this system's version; null when it cannot be opened.
  static std::unique_ptr<CRegistryChangeWatch> Create();
  // Watches the given key under HKEY_LOCAL_MACHINE.
  static std::unique_ptr<CRegistryChangeWatch> Create(const char* pszKey);
  ~CRegistryChangeWatch() override;
  CRegistryChangeWatch(const CRegistryChangeWatch&) = delete;
  CRegistryChangeWatch& operator=(const CRegistryChangeWatch&) = delete;

  EWait WaitForChange(const CWakeSignal& stop, int nTimeoutMs) override;
  std::vector<CHidChange> Drain() override;

 private:
  CRegistryChangeWatch(HKEY hKey, HANDLE hEvent) : m_hKey(hKey), m_hEvent(hEvent) {}
  // Asks for the next notification; false when the request failed.
  bool Arm();

  HKEY m_hKey;
  HANDLE m_hEvent;  // manual-reset: set by the system at a change until Drain
  // Renewed by Drain while WaitForChange may be reading it on another thread.
  std::atomic<bool> m_bArmed{false};
};
