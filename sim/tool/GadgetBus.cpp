#include "sim/tool/GadgetBus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "platform/HidBus.h"
#include "sim/tool/GadgetReportDescriptor.h"

namespace {
using CClock = std::chrono::steady_clock;

// The steps of the bounded waits for the kernel, which tells these changes
// to no descriptor the simulator could wait on.
constexpr int GADGET_POLL_MS = 20;
// Longest wait for a module loaded, and for a gadget's function device.
constexpr int GADGET_MODPROBE_MS = 30000;
constexpr int GADGET_NODE_WAIT_MS = 5000;
// The terminal's release number, as the simulated bus tells it.
constexpr uint16_t GADGET_RELEASE_NUMBER = 0x0100;
// dummy_hcd's limit.
constexpr size_t GADGET_UDCS_MAX = 32;

// The terminals the command line names: a UDC for each.
size_t NamedTerminals(const CSimUsbOptions& usb) {
  std::set<std::string> serials(usb.m_serials.begin(), usb.m_serials.end());
  for (const CSimUsbScheduled& scheduled : usb.m_schedule) serials.insert(scheduled.m_strSerial);
  return std::clamp<size_t>(serials.size(), 1, GADGET_UDCS_MAX);
}

bool FolderExists(const std::string& strPath) {
  struct stat st {};
  return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

CGadgetBus::CGadgetBus(const CSimUsbOptions& usb, const CSimConfig& config, FSimPrint fnPrint, FSimPrint fnError,
                       FSimSessionEnded fnSessionEnded, const CWakeSignal& stop, CGadgetConfigfs configfs,
                       CGadgetKernel kernel)
    : m_usb(usb),
      m_config(config),
      m_fnPrint(std::move(fnPrint)),
      m_fnError(std::move(fnError)),
      m_fnSessionEnded(std::move(fnSessionEnded)),
      m_stop(stop),
      m_configfs(std::move(configfs)),
      m_kernel(std::move(kernel)),
      m_unplugAfter(usb.m_unplugAfter) {}

CGadgetBus::~CGadgetBus() { Stop(); }

bool CGadgetBus::Pause() { return !m_stop.Wait(GADGET_POLL_MS); }

bool CGadgetBus::LoadModules(std::string& strError) {
  if (!FolderExists(m_configfs.Root())) {
    // The gadgets' folder comes with libcomposite, inside configfs.
    if (!FolderExists("/sys/kernel/config")) {
      strError = "configfs is not mounted at /sys/kernel/config (mount -t configfs none /sys/kernel/config, "
                 "on a kernel with configfs, dummy_hcd and libcomposite)";
      return false;
    }
    if (!RunModprobe({"libcomposite"}, GADGET_MODPROBE_MS, strError)) return false;
    if (!FolderExists(m_configfs.Root())) {
      strError = m_configfs.Root() + " is not there after modprobe libcomposite";
      return false;
    }
  }
  if (!m_kernel.IsModuleLoaded("dummy_hcd")) {
    const std::string strNum = std::to_string(NamedTerminals(m_usb));
    if (!RunModprobe({"dummy_hcd", "num=" + strNum, "is_high_speed=0"}, GADGET_MODPROBE_MS, strError)) {
      strError += " (kt7r-sim --usb-gadget needs a kernel with dummy_hcd)";
      return false;
    }
    m_fnPrint("loaded dummy_hcd with " + strNum + (strNum == "1" ? " UDC" : " UDCs") + ", full speed");
  } else if (m_kernel.ModuleParameter("dummy_hcd", "is_high_speed") == "Y") {
    // A KT-7R is a full-speed device: its reports' pace differs at high speed.
    m_fnPrint("dummy_hcd was loaded at high speed: the terminals are high-speed devices "
              "(for full speed: modprobe -r dummy_hcd; modprobe dummy_hcd num=N is_high_speed=0)");
  }
  return true;
}

bool CGadgetBus::Start(std::string& strError) {
  if (!LoadModules(strError)) return false;
  m_nUdcs = m_kernel.DummyUdcs().size();
  if (m_nUdcs == 0) {
    strError = "dummy_hcd is loaded but the kernel shows no dummy UDC";
    return false;
  }
  // A killed run's gadgets hold UDCs and would stay forever.
  for (const CLeftGadget& left : m_configfs.FindLeftGadgets(IsLiveSimProcess)) {
    std::string strRemoveError;
    if (!m_configfs.Remove(left.m_strName, strRemoveError)) {
      strError = "cannot remove the gadget " + left.m_strName + " that the ended run " +
                 std::to_string(left.m_nPid) + " left: " + strRemoveError;
      return false;
    }
    m_fnPrint("removed the gadget " + left.m_strName + " that the ended run " + std::to_string(left.m_nPid) +
              " left");
  }
  return true;
}

std::string CGadgetBus::Where() const {
  return "the kernel's USB: " + std::to_string(m_nUdcs) + (m_nUdcs == 1 ? " dummy UDC" : " dummy UDCs");
}

CGadgetBus::CGadget* CGadgetBus::GadgetOf(const std::string& strSerial, std::string& strError) {
  auto it = m_gadgets.find(strSerial);
  if (it != m_gadgets.end()) return &it->second;
  CGadgetIdentity identity;
  identity.m_nVendorId = KT7R_VENDOR_ID;
  identity.m_nProductId = KT7R_PRODUCT_ID;
  identity.m_nRelease = GADGET_RELEASE_NUMBER;
  identity.m_strProduct = "KT-7R";
  identity.m_strSerial = strSerial;
  identity.m_abReportDescriptor = GadgetReportDescriptor();
  identity.m_nReportLength = GADGET_REPORT_LENGTH;
  CGadget gadget;
  gadget.m_strName = CGadgetConfigfs::GadgetName(getpid(), strSerial);
  if (!m_configfs.Create(gadget.m_strName, identity, strError)) {
    std::string strRemoveError;
    if (!m_configfs.Remove(gadget.m_strName, strRemoveError)) strError += "; and " + strRemoveError;
    return nullptr;
  }
  return &m_gadgets.emplace(strSerial, std::move(gadget)).first->second;
}

bool CGadgetBus::BindFree(CGadget& gadget, std::string& strError) {
  std::vector<std::string> udcs = m_kernel.DummyUdcs();
  // Its own UDC first, so that a terminal plugged in again is at its port again.
  auto itOwn = std::find(udcs.begin(), udcs.end(), gadget.m_strUdc);
  if (itOwn != udcs.end()) std::rotate(udcs.begin(), itOwn, itOwn + 1);
  std::set<std::string> taken;
  for (const auto& [strSerial, other] : m_gadgets)
    if (other.m_pTerminal) taken.insert(other.m_strUdc);
  for (const std::string& strUdc : udcs) {
    if (taken.count(strUdc) != 0) continue;
    std::string strBindError;
    const int nError = m_configfs.Bind(gadget.m_strName, strUdc, strBindError);
    if (nError == 0) {
      gadget.m_strUdc = strUdc;
      return true;
    }
    // EBUSY: another gadget (another run's) has it.
    if (nError != EBUSY) {
      strError = strBindError;
      return false;
    }
  }
  strError = "no dummy UDC is free (" + std::to_string(udcs.size()) +
             " there): load dummy_hcd with more (modprobe -r dummy_hcd; modprobe dummy_hcd num=N is_high_speed=0)";
  return false;
}

int CGadgetBus::OpenFunction(const CGadget& gadget, std::string& strError) {
  unsigned nMajor = 0;
  unsigned nMinor = 0;
  if (!m_configfs.FunctionDevice(gadget.m_strName, nMajor, nMinor)) {
    strError = "cannot read the HID function's device number in " + m_configfs.Root() + "/" + gadget.m_strName;
    return -1;
  }
  // devtmpfs makes the node as the gadget binds; bounded all the same.
  std::string strNode;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(GADGET_NODE_WAIT_MS);
  for (;;) {
    strNode = m_kernel.CharacterNode(nMajor, nMinor);
    if (!strNode.empty()) {
      const int nFd = open(strNode.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
      if (nFd >= 0) return nFd;
      if (errno != ENOENT && errno != ENODEV && errno != ENXIO) break;
    }
    if (CClock::now() >= tEnd || !Pause()) break;
  }
  const int nError = errno;
  strError = "cannot open the HID function's device " +
             (strNode.empty() ? std::to_string(nMajor) + ":" + std::to_string(nMinor) : strNode) + ": " +
             std::strerror(strNode.empty() ? ENOENT : nError);
  return -1;
}

bool CGadgetBus::Plug(const std::string& strSerial, std::string& strError) {
  if (m_bStopped) return false;
  auto itPlugged = m_gadgets.find(strSerial);
  if (itPlugged != m_gadgets.end() && itPlugged->second.m_pTerminal) {
    strError = strSerial + " is plugged in already";
    return false;
  }
  CSimConfig config = SimTerminalConfig(m_usb, m_config, strSerial);
  CGadget* pGadget = GadgetOf(strSerial, strError);
  if (pGadget == nullptr) return false;
  if (!BindFree(*pGadget, strError)) return false;
  const int nFd = OpenFunction(*pGadget, strError);
  std::string strUnbindError;
  if (nFd < 0) {
    m_configfs.Unbind(pGadget->m_strName, strUnbindError);
    return false;
  }
  // Unplugged once, the first time the block arrives.
  auto itUnplug = m_unplugAfter.find(strSerial);
  if (itUnplug != m_unplugAfter.end()) {
    config.m_faults.m_nHangUpBlock = itUnplug->second;
    m_unplugAfter.erase(itUnplug);
  }
  auto pTerminal = std::make_unique<CGadgetSimTerminal>(strSerial, nFd, std::move(config), m_usb.m_nReportMs,
                                                         m_fnSessionEnded);
  if (!pTerminal->Start(strError)) {
    pTerminal.reset();
    m_configfs.Unbind(pGadget->m_strName, strUnbindError);
    return false;
  }
  pGadget->m_pTerminal = std::move(pTerminal);
  // Plugged in once the host has made its hidraw node: what a host waits for.
  std::string strNode;
  std::string strPort;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(GADGET_HOST_WAIT_MS);
  while (!m_kernel.HostHidraw(pGadget->m_strUdc, strNode, strPort)) {
    const bool bStopped = !Pause();
    if (bStopped || CClock::now() >= tEnd) {
      strError = bStopped ? strSerial + ": the stop came before the host showed it"
                          : strSerial + " on " + pGadget->m_strUdc + ": the host shows no hidraw node for it after " +
                                std::to_string(GADGET_HOST_WAIT_MS / 1000) + " s (the UDC is " +
                                m_kernel.UdcState(pGadget->m_strUdc) + ")";
      UnplugGadget(*pGadget, true);
      return false;
    }
  }
  m_fnPrint(strSerial + ": plugged in at " + strNode + " (usb " + strPort + ", " + pGadget->m_strUdc + ")");
  return true;
}

void CGadgetBus::UnplugGadget(CGadget& gadget, bool bStop) {
  if (!gadget.m_pTerminal) return;
  gadget.m_pTerminal->Unplug(bStop);
  gadget.m_pTerminal.reset();
  std::string strError;
  if (!m_configfs.Unbind(gadget.m_strName, strError)) m_fnError(strError);
}

bool CGadgetBus::Unplug(const std::string& strSerial) {
  auto it = m_gadgets.find(strSerial);
  if (it == m_gadgets.end() || !it->second.m_pTerminal) return false;
  CGadget& gadget = it->second;
  UnplugGadget(gadget, false);
  // Unplugged once the host has let go of it, so that a plug-in after this
  // one is a new device to the host.
  std::string strNode;
  std::string strPort;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(GADGET_HOST_WAIT_MS);
  while (m_kernel.HostHidraw(gadget.m_strUdc, strNode, strPort) && CClock::now() < tEnd && Pause()) {
  }
  m_fnPrint(strSerial + ": unplugged");
  return true;
}

void CGadgetBus::Stop() {
  if (m_bStopped) return;
  m_bStopped = true;
  for (auto& [strSerial, gadget] : m_gadgets) UnplugGadget(gadget, true);
  for (auto& [strSerial, gadget] : m_gadgets) {
    std::string strError;
    if (!m_configfs.Remove(gadget.m_strName, strError)) m_fnError(strError);
  }
  m_gadgets.clear();
}
