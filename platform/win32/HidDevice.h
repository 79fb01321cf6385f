#pragma once

#include <windows.h>

#include <memory>

#include "platform/HidBus.h"

// A HID device opened by its interface path for overlapped reports. The
// reader thread's read and the writing thread's write each have their own
// overlapped record.
class CWin32HidDevice : public CHidDevice {
 public:
  // Null, with the cause in error, when the path cannot be opened or is no
  // HID device.
  static std::unique_ptr<CWin32HidDevice> Open(const char* pszPath, CDeviceOpenError& error);
  ~CWin32HidDevice() override;
  CWin32HidDevice(const CWin32HidDevice&) = delete;
  CWin32HidDevice& operator=(const CWin32HidDevice&) = delete;

  bool GetProductString(std::wstring& strProduct) override;
  bool GetSerialNumberString(std::wstring& strSerial) override;
  EHidIo WriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) override;
  EHidIo ReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs) override;

 private:
  CWin32HidDevice(HANDLE hDevice, HANDLE hReadEvent, HANDLE hWriteEvent);
  HANDLE m_hDevice;
  OVERLAPPED m_ovRead{};
  OVERLAPPED m_ovWrite{};
};

// The device's USB identifiers, read through a handle opened without access
// rights (which the system grants even for a keyboard in its own use, and
// for a device that refuses to be opened for reading and writing); false
// when the path is no HID device. For a KT-7R terminal the product string
// and the serial number are read through the same handle, each left empty
// when it cannot be read.
bool ReadHidListing(const char* pszPath, CHidInterface& item);
