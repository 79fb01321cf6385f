// A stand-in for libudev (libudev.so.1) for the tests: the device-change
// monitor that brimload's removal monitor uses, the devices by name that its
// listing asks for their USB port and whether udev is done with them, and the
// daemon's queue, which tells that a udev daemon runs (the simulated bus plays
// one). The monitor's descriptor becomes readable when kt7r-sim --usb-bus
// (the socket that KT7R_SIM_BUS names) plugs in or unplugs a terminal, an add
// once the terminal's node is settled, as udevd tells it once its rules are
// applied; a device by name is looked up in the bus's listing. Built by the
// test tree only; never installed and never linked by the program.
#include <libudev.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/SimBusMessages.h"
#include "standin/BusClient.h"

namespace {
constexpr const char* STANDIN_NAME = "libudev stand-in";
// Every device of the simulated bus is a hidraw node.
constexpr const char* STANDIN_SUBSYSTEM = "hidraw";
// The simulator answers at once; a bus that does not is as good as gone.
constexpr int STANDIN_ANSWER_MS = 5000;
}  // namespace

struct udev {
  std::atomic<int> m_nRefs{1};
};

struct udev_monitor {
  udev* m_pUdev = nullptr;
  std::atomic<int> m_nRefs{1};
  int m_nFd = -1;
  std::vector<std::string> m_subsystems;  // empty: every subsystem
};

struct udev_queue {
  udev* m_pUdev = nullptr;
  std::atomic<int> m_nRefs{1};
};

struct udev_device {
  std::atomic<int> m_nRefs{1};
  // udev has applied its rules (the node's group and mode): a device that an
  // event brought is, a USB parent is; a hidraw node by name as the bus lists it.
  bool m_bInitialized = true;
  std::string m_strAction;
  std::string m_strDevnode;
  std::string m_strSubsystem = STANDIN_SUBSYSTEM;
  std::string m_strDevtype;
  std::string m_strSysname;
  // As libudev's: the parent belongs to the child and goes with it.
  std::unique_ptr<udev_device> m_pParent;
};

namespace {
// A hidraw node's ancestors as the kernel has them for a USB HID device, the
// ones the product may ask for: the USB interface (PORT:1.0), then the USB
// device (PORT).
std::unique_ptr<udev_device> UsbAncestors(const std::string& strPort) {
  auto pDevice = std::make_unique<udev_device>();
  pDevice->m_strSubsystem = "usb";
  pDevice->m_strDevtype = "usb_device";
  pDevice->m_strSysname = strPort;
  auto pInterface = std::make_unique<udev_device>();
  pInterface->m_strSubsystem = "usb";
  pInterface->m_strDevtype = "usb_interface";
  pInterface->m_strSysname = strPort + ":1.0";
  pInterface->m_pParent = std::move(pDevice);
  return pInterface;
}

std::string Basename(const std::string& strPath) { return strPath.substr(strPath.rfind('/') + 1); }
}  // namespace

extern "C" {

struct udev* udev_new(void) { return new udev; }

struct udev* udev_ref(struct udev* pUdev) {
  if (pUdev != nullptr) ++pUdev->m_nRefs;
  return pUdev;
}

struct udev* udev_unref(struct udev* pUdev) {
  if (pUdev != nullptr && --pUdev->m_nRefs == 0) delete pUdev;
  return nullptr;
}

struct udev_monitor* udev_monitor_new_from_netlink(struct udev* pUdev, const char* pszName) {
  if (pUdev == nullptr || pszName == nullptr || (std::strcmp(pszName, "udev") != 0 && std::strcmp(pszName, "kernel") != 0)) {
    errno = EINVAL;
    return nullptr;
  }
  const int nFd = BusConnect(STANDIN_NAME);
  if (nFd < 0) return nullptr;
  // As libudev's netlink socket: receiving never blocks.
  fcntl(nFd, F_SETFL, fcntl(nFd, F_GETFL) | O_NONBLOCK);
  auto* pMonitor = new udev_monitor;
  pMonitor->m_pUdev = udev_ref(pUdev);
  pMonitor->m_nFd = nFd;
  return pMonitor;
}

struct udev_monitor* udev_monitor_unref(struct udev_monitor* pMonitor) {
  if (pMonitor != nullptr && --pMonitor->m_nRefs == 0) {
    close(pMonitor->m_nFd);
    udev_unref(pMonitor->m_pUdev);
    delete pMonitor;
  }
  return nullptr;
}

int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor* pMonitor, const char* pszSubsystem,
                                                    const char* /*pszDevtype*/) {
  if (pMonitor == nullptr || pszSubsystem == nullptr) return -EINVAL;
  pMonitor->m_subsystems.emplace_back(pszSubsystem);
  return 0;
}

int udev_monitor_enable_receiving(struct udev_monitor* pMonitor) {
  if (pMonitor == nullptr) return -EINVAL;
  if (!BusSend(pMonitor->m_nFd, CBusWriter(BUS_MSG_WATCH).Message())) return -errno;
  // Receiving from the moment this returns, as a bound netlink socket does.
  std::vector<uint8_t> abMessage;
  uint8_t nKind = 0;
  if (BusReceive(pMonitor->m_nFd, abMessage, STANDIN_ANSWER_MS) != 1 ||
      !CBusReader(abMessage.data(), abMessage.size()).U8(nKind) || nKind != BUS_MSG_WATCHING)
    return -ECONNREFUSED;
  return 0;
}

int udev_monitor_get_fd(struct udev_monitor* pMonitor) { return pMonitor == nullptr ? -EINVAL : pMonitor->m_nFd; }

struct udev_device* udev_monitor_receive_device(struct udev_monitor* pMonitor) {
  if (pMonitor == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  bool bWanted = pMonitor->m_subsystems.empty();
  for (const std::string& str : pMonitor->m_subsystems) bWanted = bWanted || str == STANDIN_SUBSYSTEM;
  std::vector<uint8_t> abMessage(BUS_MSG_MAX);
  for (;;) {
    const ssize_t n = recv(pMonitor->m_nFd, abMessage.data(), abMessage.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) {
      // The simulator has gone: nothing more will come.
      errno = EAGAIN;
      return nullptr;
    }
    CBusReader reader(abMessage.data(), static_cast<size_t>(n));
    uint8_t nKind = 0;
    uint8_t nChange = 0;
    std::string strPath;
    if (!reader.U8(nKind) || nKind != BUS_MSG_CHANGE || !reader.U8(nChange) || !reader.Text(strPath) || !bWanted)
      continue;
    auto* pDevice = new udev_device;
    pDevice->m_strAction = nChange == BUS_CHANGE_ADD ? "add" : "remove";
    pDevice->m_strDevnode = strPath;
    pDevice->m_strSysname = Basename(strPath);
    return pDevice;
  }
}

struct udev_device* udev_device_unref(struct udev_device* pDevice) {
  if (pDevice != nullptr && --pDevice->m_nRefs == 0) delete pDevice;
  return nullptr;
}

const char* udev_device_get_action(struct udev_device* pDevice) {
  // None for a device that no event brought.
  return pDevice == nullptr || pDevice->m_strAction.empty() ? nullptr : pDevice->m_strAction.c_str();
}

const char* udev_device_get_devnode(struct udev_device* pDevice) {
  // None for a USB interface, which has no device node.
  return pDevice == nullptr || pDevice->m_strDevnode.empty() ? nullptr : pDevice->m_strDevnode.c_str();
}

const char* udev_device_get_subsystem(struct udev_device* pDevice) {
  return pDevice == nullptr ? nullptr : pDevice->m_strSubsystem.c_str();
}

const char* udev_device_get_sysname(struct udev_device* pDevice) {
  return pDevice == nullptr ? nullptr : pDevice->m_strSysname.c_str();
}

int udev_device_get_is_initialized(struct udev_device* pDevice) {
  if (pDevice == nullptr) return -EINVAL;
  return pDevice->m_bInitialized ? 1 : 0;
}

struct udev_queue* udev_queue_new(struct udev* pUdev) {
  if (pUdev == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  auto* pQueue = new udev_queue;
  pQueue->m_pUdev = udev_ref(pUdev);
  return pQueue;
}

struct udev_queue* udev_queue_ref(struct udev_queue* pQueue) {
  if (pQueue != nullptr) ++pQueue->m_nRefs;
  return pQueue;
}

struct udev_queue* udev_queue_unref(struct udev_queue* pQueue) {
  if (pQueue != nullptr && --pQueue->m_nRefs == 0) {
    udev_unref(pQueue->m_pUdev);
    delete pQueue;
  }
  return nullptr;
}

// The simulated bus plays a machine whose udev daemon runs.
int udev_queue_get_udev_is_active(struct udev_queue* pQueue) { return pQueue == nullptr ? 0 : 1; }

// The bus's devices are its hidraw nodes, named as the kernel names them
// (the device file's name); a device with a port hangs below that USB device.
struct udev_device* udev_device_new_from_subsystem_sysname(struct udev* pUdev, const char* pszSubsystem,
                                                           const char* pszSysname) {
  if (pUdev == nullptr || pszSubsystem == nullptr || pszSysname == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  std::vector<CBusDevice> devices;
  if (std::strcmp(pszSubsystem, STANDIN_SUBSYSTEM) != 0 || !BusList(STANDIN_NAME, STANDIN_ANSWER_MS, devices)) {
    errno = ENODEV;
    return nullptr;
  }
  for (const CBusDevice& device : devices) {
    if (Basename(device.m_strPath) != pszSysname) continue;
    auto* pDevice = new udev_device;
    pDevice->m_strDevnode = device.m_strPath;
    pDevice->m_strSysname = pszSysname;
    pDevice->m_bInitialized = device.m_bSettled;
    if (!device.m_strPort.empty()) pDevice->m_pParent = UsbAncestors(device.m_strPort);
    return pDevice;
  }
  errno = ENODEV;
  return nullptr;
}

struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* pDevice,
                                                                  const char* pszSubsystem, const char* pszDevtype) {
  if (pDevice == nullptr || pszSubsystem == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  for (udev_device* pParent = pDevice->m_pParent.get(); pParent != nullptr; pParent = pParent->m_pParent.get()) {
    if (pParent->m_strSubsystem == pszSubsystem && (pszDevtype == nullptr || pParent->m_strDevtype == pszDevtype))
      return pParent;
  }
  errno = ENOENT;
  return nullptr;
}

}  // extern "C"
