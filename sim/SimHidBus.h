#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/HidBus.h"
#include "sim/HidSimChannel.h"

// What a simulated HID device presents to the host.
struct CSimHidDeviceSpec {
  std::string m_strPath;
  uint16_t m_nVendorId = KT7R_VENDOR_ID;
  uint16_t m_nProductId = KT7R_PRODUCT_ID;
  std::optional<std::wstring> m_strProduct;  // none: the string cannot be read
  std::optional<std::wstring> m_strSerial;   // none: the string cannot be read
  // Whether the enumeration gives the serial number and the product string
  // without an open, as hidapi over hidraw does.
  bool m_bSerialListed = true;
  bool m_bOpenable = true;
  // Opens that succeed before the device refuses to be opened, as one that
  // fails after it was listed; -1: no limit.
  int m_nOpensAllowed = -1;
  // The errno value with which every open is refused (EACCES: no rights,
  // EMFILE: the process is out of descriptors); 0: none. A device refused by
  // the two settings above gives EIO.
  int m_nOpenError = 0;
  // The USB port it is listed at; none: SimDefaultPort of the path. An empty
  // one is a port the system does not tell.
  std::optional<std::string> m_strPort;
};

// A port told by the path's number, as a hub would number its ports: "sim
// port 3" for /dev/hidraw3; "sim port " and the whole path when it ends in
// no number.
std::string SimDefaultPort(const std::string& strPath);

// A HID bus of simulated devices for the tests, standing in for the system's.
// Devices are plugged in and unplugged at any moment from any thread; each
// change raises a notification on every live watch, with the device's path. Every device has a
// CHidSimChannel as its far end, to which a terminal simulator (or a test
// playing the terminal) attaches; other HID devices simply leave it alone.
class CSimHidBus : public CHidBus {
 public:
  CSimHidBus();
  ~CSimHidBus() override;
  CSimHidBus(const CSimHidBus&) = delete;
  CSimHidBus& operator=(const CSimHidBus&) = delete;

  // Appends the device to the enumeration order; null when the path is present already.
  std::shared_ptr<CHidSimChannel> PlugIn(const CSimHidDeviceSpec& spec);
  // False when no device has this path. The device's open handles fail from
  // now on; unnoticed, they go silent instead, and only a watch tells.
  bool Unplug(const std::string& strPath, bool bNoticed = true);
  // A notification of unknown kind, without a change of devices.
  void NotifyChange();
  // While not told, plug-ins and unplugs raise no notification, as on a
  // machine whose device manager is not running: the watches hear nothing.
  void SetChangesTold(bool bTold);
  // The errno with which the device's opens are refused from now on (0:
  // none), as when another program lets it go; false when no device has this path.
  bool SetOpenError(const std::string& strPath, int nOpenError);
  // While unavailable, WatchChanges returns null.
  void SetWatchAvailable(bool bAvailable);

  // True while a claim of HoldExclusive on the path is kept.
  bool IsHeld(const std::string& strPath);

  // What the tests watch: listings (calls of ListInterfaces), opens (calls
  // of OpenPath, refused or not) and live watches.
  int GetListingCount();
  int GetOpenCount();
  bool WaitForListingCount(int nCount, int nTimeoutMs);
  int GetWatchCount();
  bool WaitForWatchCount(int nCount, int nTimeoutMs);

  std::vector<CHidInterface> ListInterfaces() override;
  using CHidBus::OpenPath;
  std::unique_ptr<CHidDevice> OpenPath(const std::string& strPath, CDeviceOpenError& error) override;
  // Claims are kept in the bus, for whoever holds them in this process: a
  // second claim on a held path is refused with EBUSY, one on a path that is
  // not present with ENOENT. Opens are never refused for a claim.
  std::unique_ptr<CDeviceHold> HoldExclusive(const std::string& strPath, CDeviceOpenError& error) override;
  std::unique_ptr<CHidChangeWatch> WatchChanges() override;

  // Shared with the handles and watches, which may outlive the bus object.
  struct CState;

 private:
  std::shared_ptr<CState> m_pState;
};
