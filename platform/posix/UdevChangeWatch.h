#pragma once

#include <memory>

#include "platform/HidBus.h"

struct udev;
struct udev_monitor;

// Device-change notification from udev: every hidraw node that udev has
// finished adding or removing (its access rules applied) counts as a change,
// told with its device node, which is the path hidapi lists it by.
class CUdevChangeWatch : public CHidChangeWatch {
 public:
  // Null when udev cannot be had (no netlink socket, for instance).
  static std::unique_ptr<CUdevChangeWatch> Create();
  ~CUdevChangeWatch() override;
  CUdevChangeWatch(const CUdevChangeWatch&) = delete;
  CUdevChangeWatch& operator=(const CUdevChangeWatch&) = delete;

  EWait WaitForChange(const CWakeSignal& stop, int nTimeoutMs) override;
  std::vector<CHidChange> Drain() override;

 private:
  CUdevChangeWatch(udev* pUdev, udev_monitor* pMonitor) : m_pUdev(pUdev), m_pMonitor(pMonitor) {}
  udev* m_pUdev;
  udev_monitor* m_pMonitor;
};
