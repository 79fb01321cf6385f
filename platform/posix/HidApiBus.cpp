#include "platform/posix/HidApiBus.h"

#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/posix/UdevChangeWatch.h"
#include "platform/posix/UdevSettled.h"
#include "platform/posix/UdevUsbPorts.h"

namespace {

// hidapi's global error text is shared by every thread, and a device's error
// text by every call on that device: enumeration, opening, closing and the
// string reads are serialised here.
std::mutex g_mutexHidApi;
bool g_bHidApiReady = false;

// Called with g_mutexHidApi held.
bool EnsureHidApiLocked() {
  if (!g_bHidApiReady) g_bHidApiReady = hid_init() == 0;
  return g_bHidApiReady;
}

constexpr size_t HID_STRING_UNITS = 256;

// A device opened twice: the reader thread reads one handle while Write writes
// the other. hidapi frees and replaces a device's error text in both hid_read
// and hid_write, so one handle shared by two threads would race on it when the
// device fails, as it does when it is unplugged.
class CHidApiDevice : public CHidDevice {
 public:
  CHidApiDevice(hid_device* pRead, hid_device* pWrite) : m_pRead(pRead), m_pWrite(pWrite) {}
  ~CHidApiDevice() override {
    std::lock_guard lock(g_mutexHidApi);
    hid_close(m_pRead);
    hid_close(m_pWrite);
  }
  CHidApiDevice(const CHidApiDevice&) = delete;
  CHidApiDevice& operator=(const CHidApiDevice&) = delete;

  bool GetProductString(std::wstring& strProduct) override {
    return GetString(hid_get_product_string, strProduct);
  }
  bool GetSerialNumberString(std::wstring& strSerial) override {
    return GetString(hid_get_serial_number_string, strSerial);
  }

  EHidIo WriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) override {
    if (hid_write(m_pWrite, abReport, HID_REPORT_SIZE) >= 0) return HID_IO_DONE;
    // hidraw refuses a write to a device that is gone with ENODEV, and the USB
    // core one to a device being taken away with ESHUTDOWN.
    return errno == ENODEV || errno == ESHUTDOWN ? HID_IO_GONE : HID_IO_FAILED;
  }

  EHidIo ReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs) override {
    // hidapi hands over an unnumbered report without its identifier byte.
    abReport[0] = 0;
    std::memset(abReport + 1, 0, HID_REPORT_SIZE - 1);
    int n = hid_read_timeout(m_pRead, abReport + 1, HID_REPORT_SIZE - 1, nTimeoutMs);
    // A hidraw read fails only once its device is gone: the wait reports a
    // hang-up, the read itself EIO.
    if (n < 0) return HID_IO_GONE;
    return n > 0 ? HID_IO_DONE : HID_IO_TIMEOUT;
  }

 private:
  using FGetString = int (*)(hid_device*, wchar_t*, size_t);

  bool GetString(FGetString pGet, std::wstring& strText) {
    wchar_t awText[HID_STRING_UNITS] = {};
    std::lock_guard lock(g_mutexHidApi);
    // One unit less than the buffer: hidapi does not terminate a string that fills it.
    if (pGet(m_pWrite, awText, HID_STRING_UNITS - 1) != 0) return false;
    strText.assign(awText);
    return true;
  }

  hid_device* m_pRead;
  hid_device* m_pWrite;
};

// hidapi documents only its error text for a failed open; its hidraw backend
// leaves errno as open(2) set it, which is what a person can act on.
// Called with g_mutexHidApi held, right after the failed call.
CDeviceOpenError HidApiOpenError(int nErrno) {
  if (nErrno != 0) return {nErrno, std::strerror(nErrno)};
  CDeviceOpenError error{EIO, {}};
  const wchar_t* pszText = hid_error(nullptr);
  for (; pszText != nullptr && *pszText != L'\0'; ++pszText)
    error.m_strText.push_back(*pszText < 0x80 ? static_cast<char>(*pszText) : '?');
  if (error.m_strText.empty()) error.m_strText = std::strerror(EIO);
  return error;
}

}  // namespace

CHidApiBus::~CHidApiBus() {
  std::lock_guard lock(g_mutexHidApi);
  if (g_bHidApiReady) hid_exit();
  g_bHidApiReady = false;
}

std::vector<CHidInterface> CHidApiBus::ListInterfaces() {
  std::vector<CHidInterface> interfaces;
  {
    std::lock_guard lock(g_mutexHidApi);
    if (!EnsureHidApiLocked()) return interfaces;
    hid_device_info* pList = hid_enumerate(0, 0);
    for (hid_device_info* p = pList; p != nullptr; p = p->next) {
      if (p->path == nullptr) continue;
      CHidInterface item;
      item.m_strPath = p->path;
      item.m_nVendorId = p->vendor_id;
      item.m_nProductId = p->product_id;
      // Read by hidapi from the device's sysfs entries: no open, so a device
      // that refuses every open still has them.
      if (p->serial_number != nullptr) item.m_strSerial = p->serial_number;
      if (p->product_string != nullptr) item.m_strProduct = p->product_string;
      interfaces.push_back(std::move(item));
    }
    hid_free_enumeration(pList);
  }
  // hidapi lists what sysfs has, udev's work on it done or not; udev needs no hidapi lock.
  DropNodesUdevIsSettingUp(interfaces);
  // hidapi does not tell the port.
  FillUdevUsbPorts(interfaces);
  return interfaces;
}

std::unique_ptr<CHidDevice> CHidApiBus::OpenPath(const std::string& strPath, CDeviceOpenError& error) {
  std::lock_guard lock(g_mutexHidApi);
  if (!EnsureHidApiLocked()) {
    error = HidApiOpenError(0);
    return nullptr;
  }
  errno = 0;
  hid_device* pRead = hid_open_path(strPath.c_str());
  if (pRead == nullptr) {
    error = HidApiOpenError(errno);
    return nullptr;
  }
  errno = 0;
  hid_device* pWrite = hid_open_path(strPath.c_str());
  if (pWrite == nullptr) {
    error = HidApiOpenError(errno);
    hid_close(pRead);
    return nullptr;
  }
  return std::make_unique<CHidApiDevice>(pRead, pWrite);
}

std::unique_ptr<CDeviceHold> CHidApiBus::HoldExclusive(const std::string& strPath, CDeviceOpenError& error) {
  return HoldDeviceExclusive(strPath, error);
}

std::unique_ptr<CHidChangeWatch> CHidApiBus::WatchChanges() { return CUdevChangeWatch::Create(); }

CHidBus& SystemHidBus() {
  static CHidApiBus bus;
  return bus;
}
