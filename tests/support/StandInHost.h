#pragma once

#include <hidapi/hidapi.h>
#include <libudev.h>

#include <cstdint>
#include <string>
#include <vector>

// The test stand-ins of hidapi and libudev (tests/standin), loaded into the
// test itself beside the real libraries, so that a test can play the host on
// the simulated USB bus through the same calls that brimload makes.
class CStandInHost {
 public:
  // Loads libhidapi-hidraw.so.0 and libudev.so.1 from the folder; IsLoaded says whether it worked.
  explicit CStandInHost(const std::string& strFolder);
  ~CStandInHost();
  CStandInHost(const CStandInHost&) = delete;
  CStandInHost& operator=(const CStandInHost&) = delete;

  bool IsLoaded() const { return m_strError.empty(); }
  const std::string& Error() const { return m_strError; }

  // The stand-ins' calls, under hidapi's and libudev's own names.
  decltype(&::hid_enumerate) hid_enumerate = nullptr;
  decltype(&::hid_free_enumeration) hid_free_enumeration = nullptr;
  decltype(&::hid_open_path) hid_open_path = nullptr;
  decltype(&::hid_close) hid_close = nullptr;
  decltype(&::hid_write) hid_write = nullptr;
  decltype(&::hid_read_timeout) hid_read_timeout = nullptr;
  decltype(&::hid_get_product_string) hid_get_product_string = nullptr;
  decltype(&::hid_get_serial_number_string) hid_get_serial_number_string = nullptr;
  decltype(&::hid_error) hid_error = nullptr;
  decltype(&::udev_new) udev_new = nullptr;
  decltype(&::udev_unref) udev_unref = nullptr;
  decltype(&::udev_monitor_new_from_netlink) udev_monitor_new_from_netlink = nullptr;
  decltype(&::udev_monitor_filter_add_match_subsystem_devtype) udev_monitor_filter_add_match_subsystem_devtype =
      nullptr;
  decltype(&::udev_monitor_enable_receiving) udev_monitor_enable_receiving = nullptr;
  decltype(&::udev_monitor_get_fd) udev_monitor_get_fd = nullptr;
  decltype(&::udev_monitor_receive_device) udev_monitor_receive_device = nullptr;
  decltype(&::udev_monitor_unref) udev_monitor_unref = nullptr;
  decltype(&::udev_device_get_action) udev_device_get_action = nullptr;
  decltype(&::udev_device_get_devnode) udev_device_get_devnode = nullptr;
  decltype(&::udev_device_unref) udev_device_unref = nullptr;
  decltype(&::udev_device_new_from_subsystem_sysname) udev_device_new_from_subsystem_sysname = nullptr;
  decltype(&::udev_device_get_parent_with_subsystem_devtype) udev_device_get_parent_with_subsystem_devtype = nullptr;
  decltype(&::udev_device_get_sysname) udev_device_get_sysname = nullptr;
  decltype(&::udev_device_get_is_initialized) udev_device_get_is_initialized = nullptr;
  decltype(&::udev_queue_new) udev_queue_new = nullptr;
  decltype(&::udev_queue_get_udev_is_active) udev_queue_get_udev_is_active = nullptr;
  decltype(&::udev_queue_unref) udev_queue_unref = nullptr;

  // A frame written as brimload writes it: output reports of up to 63 payload bytes.
  bool WriteFrame(hid_device* pDevice, const std::vector<uint8_t>& abFrame);
  // Up to nCount bytes of input reports' payloads, within nTimeoutMs in all;
  // fewer when the time passed or a read failed.
  std::vector<uint8_t> ReadFrame(hid_device* pDevice, size_t nCount, int nTimeoutMs = 3000);

 private:
  void* m_pHidApi = nullptr;
  void* m_pUdev = nullptr;
  std::string m_strError;
};
