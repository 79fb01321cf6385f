#include "support/StandInHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>

#include "platform/HidBus.h"

namespace {
template <typename F>
void Bind(void* pLibrary, const char* pszName, F& fn, std::string& strError) {
  // A null handle must not reach dlsym: glibc takes it as RTLD_DEFAULT and would find the real
  // library's function in the process.
  fn = pLibrary != nullptr ? reinterpret_cast<F>(dlsym(pLibrary, pszName)) : nullptr;
  // Only the first failure is kept, so a library that did not load is reported by dlerror's text
  // and not by the lookups that fail after it.
  if (fn == nullptr && strError.empty()) strError = std::string("no ") + pszName + " in the stand-in";
}
}  // namespace

CStandInHost::CStandInHost(const std::string& strFolder) {
  // Local: the test's own references keep going to the real libraries.
  m_pHidApi = dlopen((strFolder + "/libhidapi-hidraw.so.0").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_pHidApi == nullptr) m_strError = dlerror();
  m_pUdev = dlopen((strFolder + "/libudev.so.1").c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_pUdev == nullptr && m_strError.empty()) m_strError = dlerror();
#define STANDIN_BIND(library, name) Bind(library, #name, name, m_strError)
  STANDIN_BIND(m_pHidApi, hid_enumerate);
  STANDIN_BIND(m_pHidApi, hid_free_enumeration);
  STANDIN_BIND(m_pHidApi, hid_open_path);
  STANDIN_BIND(m_pHidApi, hid_close);
  STANDIN_BIND(m_pHidApi, hid_write);
  STANDIN_BIND(m_pHidApi, hid_read_timeout);
  STANDIN_BIND(m_pHidApi, hid_get_product_string);
  STANDIN_BIND(m_pHidApi, hid_get_serial_number_string);
  STANDIN_BIND(m_pHidApi, hid_error);
  STANDIN_BIND(m_pUdev, udev_new);
  STANDIN_BIND(m_pUdev, udev_unref);
  STANDIN_BIND(m_pUdev, udev_monitor_new_from_netlink);
  STANDIN_BIND(m_pUdev, udev_monitor_filter_add_match_subsystem_devtype);
  STANDIN_BIND(m_pUdev, udev_monitor_enable_receiving);
  STANDIN_BIND(m_pUdev, udev_monitor_get_fd);
  STANDIN_BIND(m_pUdev, udev_monitor_receive_device);
  STANDIN_BIND(m_pUdev, udev_monitor_unref);
  STANDIN_BIND(m_pUdev, udev_device_get_action);
  STANDIN_BIND(m_pUdev, udev_device_get_devnode);
  STANDIN_BIND(m_pUdev, udev_device_unref);
  STANDIN_BIND(m_pUdev, udev_device_new_from_subsystem_sysname);
  STANDIN_BIND(m_pUdev, udev_device_get_parent_with_subsystem_devtype);
  STANDIN_BIND(m_pUdev, udev_device_get_sysname);
  STANDIN_BIND(m_pUdev, udev_device_get_is_initialized);
  STANDIN_BIND(m_pUdev, udev_queue_new);
  STANDIN_BIND(m_pUdev, udev_queue_get_udev_is_active);
  STANDIN_BIND(m_pUdev, udev_queue_unref);
#undef STANDIN_BIND
}

CStandInHost::~CStandInHost() {
  // The bound pointers lead into these libraries and must not be called after this.
  if (m_pHidApi != nullptr) dlclose(m_pHidApi);
  if (m_pUdev != nullptr) dlclose(m_pUdev);
}

bool CStandInHost::WriteFrame(hid_device* pDevice, const std::vector<uint8_t>& abFrame) {
  for (size_t nSent = 0; nSent < abFrame.size();) {
    // With 63 payload bytes to a report, a frame of 100 bytes goes out as 63 and then 37.
    const size_t n = std::min(abFrame.size() - nSent, HID_REPORT_PAYLOAD_MAX);
    // Zeroed anew for each report, so a short last one is padded with zeros, not with the payload
    // before it. Byte 0 stays 0, hidapi's report id for unnumbered reports, and byte 1 holds the
    // payload's length.
    uint8_t abReport[HID_REPORT_SIZE] = {};
    abReport[1] = static_cast<uint8_t>(n);
    std::copy_n(abFrame.begin() + static_cast<ptrdiff_t>(nSent), n, abReport + 2);
    if (hid_write(pDevice, abReport, HID_REPORT_SIZE) != static_cast<int>(HID_REPORT_SIZE)) return false;
    nSent += n;
  }
  return true;
}

std::vector<uint8_t> CStandInHost::ReadFrame(hid_device* pDevice, size_t nCount, int nTimeoutMs) {
  using CClock = std::chrono::steady_clock;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::vector<uint8_t> abFrame;
  while (abFrame.size() < nCount) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - CClock::now()).count();
    if (left <= 0) break;
    // As hidapi hands over an unnumbered report: without its report id.
    uint8_t abReport[HID_REPORT_SIZE - 1] = {};
    const int n = hid_read_timeout(pDevice, abReport, sizeof abReport, static_cast<int>(left));
    if (n < 0) break;
    // Zero means that no report came in time; the loop's own clock check then ends the wait.
    if (n == 0) continue;
    // The length byte comes from the other side, so it is capped to keep the copy inside abReport.
    abFrame.insert(abFrame.end(), abReport + 1, abReport + 1 + std::min<size_t>(abReport[0], HID_REPORT_PAYLOAD_MAX));
  }
  return abFrame;
}
