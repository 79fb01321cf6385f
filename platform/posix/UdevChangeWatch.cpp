/*
 * Watches udev's events for hidraw devices. WaitForChange only tells that something is pending;
 * Drain takes the pending events off the monitor and turns each into a change. After WATCH_CHANGE
 * the caller therefore has to call Drain, or the next wait returns at once.
 */
#include "platform/posix/UdevChangeWatch.h"

#include <libudev.h>

#include <cstring>

#include "platform/WakeSignal.h"
#include "platform/posix/PollEither.h"

std::unique_ptr<CUdevChangeWatch> CUdevChangeWatch::Create() {
  udev* pUdev = udev_new();
  if (pUdev == nullptr) return nullptr;
  udev_monitor* pMonitor = udev_monitor_new_from_netlink(pUdev, "udev");
  if (pMonitor == nullptr) {
    udev_unref(pUdev);
    return nullptr;
  }
  // The object owns both handles from here on, so the failure return below releases them through
  // the destructor.
  std::unique_ptr<CUdevChangeWatch> pWatch(new CUdevChangeWatch(pUdev, pMonitor));
  if (udev_monitor_filter_add_match_subsystem_devtype(pMonitor, "hidraw", nullptr) < 0 ||
      udev_monitor_enable_receiving(pMonitor) < 0 || udev_monitor_get_fd(pMonitor) < 0)
    return nullptr;
  return pWatch;
}

CUdevChangeWatch::~CUdevChangeWatch() {
  udev_monitor_unref(m_pMonitor);
  udev_unref(m_pUdev);
}

CHidChangeWatch::EWait CUdevChangeWatch::WaitForChange(const CWakeSignal& stop, int nTimeoutMs) {
  const int nReady =
      PollEither(udev_monitor_get_fd(m_pMonitor), static_cast<int>(stop.NativeHandle()), nTimeoutMs);
  // Failure is tested before the bits: POLL_FAILED is -1, which has every bit set and would pass
  // for a stop.
  if (nReady == POLL_FAILED) return WATCH_FAILED;
  // A stop wins over a change that is ready at the same moment (1 | 2 = 3); the change stays
  // pending.
  if (nReady & POLL_SECOND_READY) return WATCH_STOPPED;
  return nReady == POLL_TIMEOUT ? WATCH_TIMEOUT : WATCH_CHANGE;
}

std::vector<CHidChange> CUdevChangeWatch::Drain() {
  std::vector<CHidChange> changes;
  // The monitor's socket does not block: receiving ends once nothing is pending.
  while (udev_device* pDevice = udev_monitor_receive_device(m_pMonitor)) {
    const char* pszAction = udev_device_get_action(pDevice);
    const char* pszNode = udev_device_get_devnode(pDevice);
    CHidChange change;
    // Any other action on a hidraw node (change, bind) is told as a change
    // of unknown kind: the bus is listed again.
    if (pszNode != nullptr && pszAction != nullptr) {
      if (std::strcmp(pszAction, "add") == 0) change.m_eKind = CHidChange::CHANGE_ADDED;
      if (std::strcmp(pszAction, "remove") == 0) change.m_eKind = CHidChange::CHANGE_REMOVED;
      if (change.m_eKind != CHidChange::CHANGE_UNKNOWN) change.m_strPath = pszNode;
    }
    changes.push_back(std::move(change));
    // pszAction and pszNode belong to the device, so it is released only after their last use.
    udev_device_unref(pDevice);
  }
  return changes;
}
