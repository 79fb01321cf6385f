#include "platform/posix/UdevUsbPorts.h"

#include <libudev.h>

#include <string>

namespace {

// hidapi lists a hidraw interface by its device node, which the kernel names
// after the device (/dev/hidraw3 for hidraw3).
std::string SysnameOfNode(const std::string& strPath) {
  const size_t nSlash = strPath.rfind('/');
  return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

std::string UsbPortOf(udev* pUdev, const std::string& strPath) {
  const std::string strSysname = SysnameOfNode(strPath);
  if (strSysname.empty()) return {};
  udev_device* pHidraw = udev_device_new_from_subsystem_sysname(pUdev, "hidraw", strSysname.c_str());
  if (pHidraw == nullptr) return {};
  std::string strPort;
  // The parent belongs to the child: freed with it, never on its own.
  udev_device* pUsb = udev_device_get_parent_with_subsystem_devtype(pHidraw, "usb", "usb_device");
  const char* pszSysname = pUsb != nullptr ? udev_device_get_sysname(pUsb) : nullptr;
  if (pszSysname != nullptr && *pszSysname != '\0') strPort = std::string("usb ") + pszSysname;
  udev_device_unref(pHidraw);
  return strPort;
}

}  // namespace

void FillUdevUsbPorts(std::vector<CHidInterface>& interfaces) {
  if (interfaces.empty()) return;
  udev* pUdev = udev_new();
  if (pUdev == nullptr) return;
  for (CHidInterface& item : interfaces) item.m_strPort = UsbPortOf(pUdev, item.m_strPath);
  udev_unref(pUdev);
}
