#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/DeviceHold.h"
#include "platform/DeviceOpenError.h"

// A USB HID report as the link sees it in both directions: byte 0 the report
// identifier 0, byte 1 the payload length, then payload and filler.
constexpr size_t HID_REPORT_SIZE = 65;
constexpr size_t HID_REPORT_PAYLOAD_MAX = 63;

// The terminal's USB identifiers. Terminals with other identifiers: change them here.
constexpr uint16_t KT7R_VENDOR_ID = 0x1209;
constexpr uint16_t KT7R_PRODUCT_ID = 0x0001;

// One present HID interface, in the bus's stable enumeration order.
struct CHidInterface {
  std::string m_strPath;
  uint16_t m_nVendorId = 0;
  uint16_t m_nProductId = 0;
  // The serial number where the enumeration gives it without an open (hidapi
  // over hidraw does); empty otherwise. Tells a device swapped in at the same
  // path from the one before.
  std::wstring m_strSerial;
  // The USB port the device is plugged into, as the system names it ("usb
  // 1-1.4" on Linux, "Port_#0004.Hub_#0002" on Windows); empty when the
  // system does not tell. Unlike the path, it stays the same when the device
  // is unplugged and plugged in again at the same port.
  std::string m_strPort;
  // The product string, where the enumeration gives it as the serial number
  // (Windows reads both through a handle with no access rights); empty
  // otherwise.
  std::wstring m_strProduct{};  // brace-initialised lists may leave it out
};

// What a report's read or write came to.
enum EHidIo {
  HID_IO_DONE,     // the report was written, or one was read
  HID_IO_TIMEOUT,  // no report came within the read's time-out
  HID_IO_FAILED,   // the call failed; the device may still be there
  HID_IO_GONE,     // the device is gone (unplugged): every later call fails too
};

// An open HID device. One thread may read while another writes; the owner
// closes it (destroys it) only when neither is inside a call.
class CHidDevice {
 public:
  virtual ~CHidDevice() = default;
  // False when the string cannot be read.
  virtual bool GetProductString(std::wstring& strProduct) = 0;
  virtual bool GetSerialNumberString(std::wstring& strSerial) = 0;
  // Writes one output report.
  virtual EHidIo WriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) = 0;
  // Reads one input report within the time-out.
  virtual EHidIo ReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs) = 0;
};

class CWakeSignal;

// One device change as the watch heard it.
struct CHidChange {
  enum EKind {
    CHANGE_ADDED,    // a device appeared at m_strPath
    CHANGE_REMOVED,  // the device at m_strPath went away
    CHANGE_UNKNOWN,  // something changed, the watch cannot say what: list the bus again
  };
  EKind m_eKind = CHANGE_UNKNOWN;
  std::string m_strPath;  // the device path as ListInterfaces gives it; empty with CHANGE_UNKNOWN
};

// Device-change notification, after a HID device was added or removed.
// WaitForChange and Drain may be called at once from two threads (the bus
// watcher's and a listing's); Drain calls come one at a time.
class CHidChangeWatch {
 public:
  enum EWait { WATCH_CHANGE, WATCH_STOPPED, WATCH_TIMEOUT, WATCH_FAILED };
  virtual ~CHidChangeWatch() = default;
  // Waits for a pending change, the stop signal, or the time-out.
  virtual EWait WaitForChange(const CWakeSignal& stop, int nTimeoutMs) = 0;
  // Takes the pending notifications away and returns them in the order they
  // came (empty when none was pending).
  virtual std::vector<CHidChange> Drain() = 0;
};

class CHidBus {
 public:
  virtual ~CHidBus() = default;
  // Every present HID interface, terminals or not, in a stable order.
  virtual std::vector<CHidInterface> ListInterfaces() = 0;
  // Opens a device for reading and writing; null, with the cause in error,
  // when it cannot be opened.
  virtual std::unique_ptr<CHidDevice> OpenPath(const std::string& strPath, CDeviceOpenError& error) = 0;
  // The same for a caller that does not need the cause.
  std::unique_ptr<CHidDevice> OpenPath(const std::string& strPath) {
    CDeviceOpenError error;
    return OpenPath(strPath, error);
  }
  // Claims the device for one link from its Open to its Close, so that two
  // runs never drive one terminal at once; null, with the cause in error
  // (EBUSY: held already), when the claim cannot be had. Opens for a listing
  // are not claims and are never refused for one.
  virtual std::unique_ptr<CDeviceHold> HoldExclusive(const std::string& strPath, CDeviceOpenError& error) = 0;
  // Null when notifications cannot be had; the link then runs without a monitor.
  virtual std::unique_ptr<CHidChangeWatch> WatchChanges() = 0;
};

// The machine's HID bus (hidapi over hidraw, udev for device changes).
CHidBus& SystemHidBus();
