#include "platform/posix/UdevSettled.h"

#include <libudev.h>

#include <algorithm>
#include <string>

namespace {

std::string SysnameOfNode(const std::string& strPath) {
  const size_t nSlash = strPath.rfind('/');
  return nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
}

bool IsUdevRunning(udev* pUdev) {
  udev_queue* pQueue = udev_queue_new(pUdev);
  if (pQueue == nullptr) return false;
  const bool bActive = udev_queue_get_udev_is_active(pQueue) != 0;
  udev_queue_unref(pQueue);
  return bActive;
}

// A node udev has not initialised yet: its rules have not been applied.
bool IsBeingSetUp(udev* pUdev, const CHidInterface& item) {
  const std::string strSysname = SysnameOfNode(item.m_strPath);
  udev_device* pDevice = udev_device_new_from_subsystem_sysname(pUdev, "hidraw", strSysname.c_str());
  // Unknown to udev: gone already, or not a hidraw node; the open tells.
  if (pDevice == nullptr) return false;
  const bool bBeingSetUp = udev_device_get_is_initialized(pDevice) == 0;
  udev_device_unref(pDevice);
  return bBeingSetUp;
}

}  // namespace

void DropNodesUdevIsSettingUp(std::vector<CHidInterface>& interfaces) {
  if (interfaces.empty()) return;
  udev* pUdev = udev_new();
  if (pUdev == nullptr) return;
  if (IsUdevRunning(pUdev))
    std::erase_if(interfaces, [pUdev](const CHidInterface& item) { return IsBeingSetUp(pUdev, item); });
  udev_unref(pUdev);
}
