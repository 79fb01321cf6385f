#include "platform/win32/HidDevice.h"

#include "platform/win32/HidSdi.h"

#include "platform/win32/NativeHandle.h"
#include "platform/win32/OverlappedIo.h"
#include "platform/win32/Win32OpenError.h"

namespace {

// A report the device does not take within this time is given up: a write
// must end even when the terminal has gone without the system noticing yet.
constexpr DWORD HID_WRITE_TIMEOUT_MS = 1000;

// UTF-16 units of a string buffer, its terminating zero included.
constexpr size_t HID_STRING_UNITS = 256;

using FGetString = BOOLEAN(__stdcall*)(HANDLE, PVOID, ULONG);

bool GetString(HANDLE hDevice, FGetString pGet, std::wstring& strText) {
  wchar_t awText[HID_STRING_UNITS] = {};
  // One unit less than the buffer: a string that fills it is not terminated.
  if (!pGet(hDevice, awText, sizeof awText - sizeof awText[0])) return false;
  strText.assign(awText);
  return true;
}

// A failed read or write: a device that was unplugged answers with "the
// device is not connected" (or, once its object is gone, "file not found");
// anything else may pass, as a suspended device's "not functioning".
EHidIo FailureOf(DWORD nError) {
  return nError == ERROR_DEVICE_NOT_CONNECTED || nError == ERROR_FILE_NOT_FOUND ? HID_IO_GONE : HID_IO_FAILED;
}

}  // namespace

std::unique_ptr<CWin32HidDevice> CWin32HidDevice::Open(const char* pszPath, CDeviceOpenError& error) {
  HANDLE hDevice = CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (hDevice == INVALID_HANDLE_VALUE) {
    error = Win32OpenError(GetLastError());
    return nullptr;
  }
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  HANDLE hReadEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE hWriteEvent = hReadEvent != nullptr ? CreateEventA(nullptr, TRUE, FALSE, nullptr) : nullptr;
  if (hWriteEvent == nullptr) {
    error = Win32OpenError(GetLastError());
  } else if (!HidD_GetAttributes(hDevice, &attributes)) {
    // A path that opens but answers no HID request is some other file.
    error = Win32OpenError(ERROR_BAD_DEVICE);
  } else {
    return std::unique_ptr<CWin32HidDevice>(new CWin32HidDevice(hDevice, hReadEvent, hWriteEvent));
  }
  if (hReadEvent != nullptr) CloseHandle(hReadEvent);
  if (hWriteEvent != nullptr) CloseHandle(hWriteEvent);
  CloseHandle(hDevice);
  return nullptr;
}

CWin32HidDevice::CWin32HidDevice(HANDLE hDevice, HANDLE hReadEvent, HANDLE hWriteEvent) : m_hDevice(hDevice) {
  m_ovRead.hEvent = hReadEvent;
  m_ovWrite.hEvent = hWriteEvent;
}

CWin32HidDevice::~CWin32HidDevice() {
  // Read and Write never leave an operation pending.
  CloseHandle(m_hDevice);
  CloseHandle(m_ovRead.hEvent);
  CloseHandle(m_ovWrite.hEvent);
}

bool CWin32HidDevice::GetProductString(std::wstring& strProduct) {
  return GetString(m_hDevice, HidD_GetProductString, strProduct);
}

bool CWin32HidDevice::GetSerialNumberString(std::wstring& strSerial) {
  return GetString(m_hDevice, HidD_GetSerialNumberString, strSerial);
}

EHidIo CWin32HidDevice::WriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) {
  DWORD nWritten = 0;
  if (WriteFile(m_hDevice, abReport, HID_REPORT_SIZE, &nWritten, &m_ovWrite))
    return nWritten == HID_REPORT_SIZE ? HID_IO_DONE : HID_IO_FAILED;
  DWORD nError = GetLastError();
  if (nError != ERROR_IO_PENDING) return FailureOf(nError);
  switch (AwaitOverlapped(m_hDevice, m_ovWrite, nullptr, HID_WRITE_TIMEOUT_MS, nWritten, nError)) {
    case OVERLAPPED_DONE: return nWritten == HID_REPORT_SIZE ? HID_IO_DONE : HID_IO_FAILED;
    case OVERLAPPED_FAILED: return FailureOf(nError);
    default: return CancelOverlapped(m_hDevice, m_ovWrite) == HID_REPORT_SIZE ? HID_IO_DONE : HID_IO_FAILED;
  }
}

EHidIo CWin32HidDevice::ReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs) {
  DWORD nRead = 0;
  if (!ReadFile(m_hDevice, abReport, HID_REPORT_SIZE, &nRead, &m_ovRead)) {
    DWORD nError = GetLastError();
    if (nError != ERROR_IO_PENDING) return FailureOf(nError);
    switch (AwaitOverlapped(m_hDevice, m_ovRead, nullptr, WaitMilliseconds(nTimeoutMs), nRead, nError)) {
      case OVERLAPPED_DONE: break;
      case OVERLAPPED_FAILED: return FailureOf(nError);
      default:
        // The class driver keeps reports that come while no read is pending,
        // so cancelling loses none; one that came just now is taken.
        nRead = CancelOverlapped(m_hDevice, m_ovRead);
        break;
    }
  }
  return nRead > 0 ? HID_IO_DONE : HID_IO_TIMEOUT;
}

bool ReadHidListing(const char* pszPath, CHidInterface& item) {
  HANDLE hDevice = CreateFileA(pszPath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (hDevice == INVALID_HANDLE_VALUE) return false;
  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  const bool bRead = HidD_GetAttributes(hDevice, &attributes) != 0;
  if (bRead) {
    item.m_nVendorId = attributes.VendorID;
    item.m_nProductId = attributes.ProductID;
    // Other devices' strings are never asked for: each is a request to the device.
    if (item.m_nVendorId == KT7R_VENDOR_ID && item.m_nProductId == KT7R_PRODUCT_ID) {
      // One that cannot be read stays empty.
      GetString(hDevice, HidD_GetProductString, item.m_strProduct);
      GetString(hDevice, HidD_GetSerialNumberString, item.m_strSerial);
    }
  }
  CloseHandle(hDevice);
  return bRead;
}
