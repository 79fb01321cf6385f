// A stand-in for hidapi's hidraw library (libhidapi-hidraw.so.0) for the
// tests: the calls brimload makes, with hidapi's documented behaviour, served
// by kt7r-sim --usb-bus over the socket that KT7R_SIM_BUS names. Built by the
// test tree only; never installed and never linked by the program.
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <string>
#include <vector>

#include "platform/HidBus.h"
#include "sim/SimBusMessages.h"
#include "standin/BusClient.h"

namespace {
constexpr const char* STANDIN_NAME = "hidapi stand-in";
// The simulator answers at once; a bus that does not is as good as gone.
constexpr int STANDIN_ANSWER_MS = 5000;

std::mutex g_mutexError;
std::wstring g_strError;

// One wide character for each byte, with no multibyte decoding.
std::wstring Widen(const std::string& str) { return std::wstring(str.begin(), str.end()); }

void SetGlobalError(const std::string& strText) {
  std::lock_guard lock(g_mutexError);
  g_strError = Widen(strText);
}

// The caller owns the copy and releases it with free, as hid_free_enumeration does. calloc has
// zeroed the extra element, so copying only the characters leaves the string terminated: "AB"
// takes three elements.
wchar_t* DuplicateWide(const std::wstring& str) {
  auto* p = static_cast<wchar_t*>(std::calloc(str.size() + 1, sizeof(wchar_t)));
  if (p != nullptr) std::wmemcpy(p, str.c_str(), str.size());
  return p;
}

// hidapi's string getters: the string cut to the buffer and always terminated.
int CopyString(const std::wstring& str, wchar_t* pString, size_t nMax) {
  // nMax counts wide characters, not bytes, and includes the terminator: "ABCD" with nMax 3
  // becomes "AB".
  if (pString == nullptr || nMax == 0) return -1;
  std::wcsncpy(pString, str.c_str(), nMax);
  pString[nMax - 1] = L'\0';
  return 0;
}
}  // namespace

// One open device: a connection of its own to the simulator.
struct hid_device_ {
  // Owned by the device from a successful hid_open_path until hid_close.
  int m_nFd = -1;
  std::wstring m_strProduct;
  std::wstring m_strSerial;
  // Guards m_strError alone, so that a thread reading and a thread writing on the same device can
  // both set it. An empty text means that the last call succeeded.
  std::mutex m_mutexError;
  std::wstring m_strError;

  void SetError(const std::string& strText) {
    std::lock_guard lock(m_mutexError);
    m_strError = Widen(strText);
  }
  void ClearError() {
    std::lock_guard lock(m_mutexError);
    m_strError.clear();
  }
};

namespace {
int ReadTimeout(hid_device* pDevice, unsigned char* pData, size_t nLength, int nMilliseconds) {
  if (pDevice == nullptr || pData == nullptr) return -1;
  std::vector<uint8_t> abMessage;
  for (;;) {
    const int r = BusReceive(pDevice->m_nFd, abMessage, nMilliseconds);
    if (r == 0) {
      pDevice->ClearError();
      return 0;
    }
    if (r < 0) {
      // hidapi's words when hidraw's poll tells the hang-up of a device gone;
      // it leaves errno alone.
      pDevice->SetError("hid_read_timeout: unexpected poll error (device disconnected)");
      return -1;
    }
    CBusReader reader(abMessage.data(), abMessage.size());
    uint8_t nKind = 0;
    uint8_t abReport[HID_REPORT_SIZE];
    if (!reader.U8(nKind) || nKind != BUS_MSG_INPUT || !reader.Bytes(abReport, HID_REPORT_SIZE)) continue;
    // An unnumbered report comes without its report id, as hidraw hands it over.
    const size_t n = std::min(nLength, HID_REPORT_SIZE - 1);
    std::memcpy(pData, abReport + 1, n);
    pDevice->ClearError();
    return static_cast<int>(n);
  }
}
}  // namespace

extern "C" {

// There is nothing to set up: each enumeration and each open device makes its own connection.
int HID_API_EXPORT HID_API_CALL hid_init(void) { return 0; }

int HID_API_EXPORT HID_API_CALL hid_exit(void) {
  std::lock_guard lock(g_mutexError);
  g_strError.clear();
  g_strError.shrink_to_fit();
  return 0;
}

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short nVendorId, unsigned short nProductId) {
  std::vector<CBusDevice> devices;
  if (!BusList(STANDIN_NAME, STANDIN_ANSWER_MS, devices)) {
    SetGlobalError(errno == EPROTO ? std::string("hid_enumerate: the simulated bus did not answer")
                                   : std::string("hid_enumerate: the simulated bus cannot be reached: ") +
                                         std::strerror(errno));
    return nullptr;
  }
  hid_device_info* pFirst = nullptr;
  hid_device_info** ppNext = &pFirst;
  for (const CBusDevice& device : devices) {
    if ((nVendorId != 0 && nVendorId != device.m_nVendorId) || (nProductId != 0 && nProductId != device.m_nProductId))
      continue;
    auto* pInfo = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (pInfo == nullptr) break;
    pInfo->path = strdup(device.m_strPath.c_str());
    pInfo->vendor_id = device.m_nVendorId;
    pInfo->product_id = device.m_nProductId;
    pInfo->serial_number = DuplicateWide(device.m_strSerial);
    pInfo->release_number = device.m_nRelease;
    // None: the terminal's device has no manufacturer string, and hidapi
    // gives none for a device without one.
    pInfo->manufacturer_string = nullptr;
    pInfo->product_string = DuplicateWide(device.m_strProduct);
    pInfo->usage_page = 0xFF00;
    pInfo->usage = 0x0001;
    pInfo->interface_number = 0;
    pInfo->bus_type = HID_API_BUS_USB;
    *ppNext = pInfo;
    ppNext = &pInfo->next;
  }
  if (pFirst == nullptr) SetGlobalError("No HID devices with requested VID/PID found in the system.");
  return pFirst;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* pDevices) {
  while (pDevices != nullptr) {
    // Read before the entry is freed, as pDevices->next is gone afterwards. The strings come from
    // strdup and calloc, hence free and not delete.
    hid_device_info* pNext = pDevices->next;
    std::free(pDevices->path);
    std::free(pDevices->serial_number);
    std::free(pDevices->manufacturer_string);
    std::free(pDevices->product_string);
    std::free(pDevices);
    pDevices = pNext;
  }
}

// Opens a connection for this device alone and asks for the path on it. When the bus agrees, that
// same connection goes on to carry the device's input and output reports.
HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* pszPath) {
  if (pszPath == nullptr) {
    SetGlobalError("hid_open_path: no path");
    errno = EINVAL;
    return nullptr;
  }
  const int nFd = BusConnect(STANDIN_NAME);
  // The error for an unreachable bus, a missing answer or an unreadable one; only a refusal from
  // the bus replaces it with its own number.
  int nError = ENOENT;
  if (nFd >= 0) {
    std::vector<uint8_t> abMessage;
    if (BusSend(nFd, CBusWriter(BUS_MSG_OPEN).Text(pszPath).Message()) &&
        BusReceive(nFd, abMessage, STANDIN_ANSWER_MS) == 1) {
      CBusReader reader(abMessage.data(), abMessage.size());
      uint8_t nKind = 0;
      uint32_t nRefusal = 0;
      // Made before the answer is known to be good, because the two strings are read straight into
      // it; any other answer deletes it again.
      auto* pDevice = new hid_device_;
      if (reader.U8(nKind) && nKind == BUS_MSG_OPENED && reader.Wide(pDevice->m_strProduct) &&
          reader.Wide(pDevice->m_strSerial)) {
        pDevice->m_nFd = nFd;
        std::lock_guard lock(g_mutexError);
        g_strError.clear();
        return pDevice;
      }
      delete pDevice;
      // For a refusal the condition above stopped at the kind byte, so the reader stands right at
      // the error number.
      if (nKind == BUS_MSG_REFUSED && reader.U32(nRefusal)) nError = static_cast<int>(nRefusal);
    }
    // Reached only on failure: a successful open has returned by now and its device keeps the
    // descriptor.
    close(nFd);
  }
  // The text is built first and errno set last, since the calls in between may change errno.
  SetGlobalError(std::string("Failed to open a device with path '") + pszPath + "': " + std::strerror(nError));
  // As a failing open(2) leaves it.
  errno = nError;
  return nullptr;
}

// No other thread may still be using the device, as its mutex and strings are destroyed here.
void HID_API_EXPORT HID_API_CALL hid_close(hid_device* pDevice) {
  if (pDevice == nullptr) return;
  close(pDevice->m_nFd);
  delete pDevice;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* pDevice, const unsigned char* pData, size_t nLength) {
  if (pDevice == nullptr) return -1;
  if (pData == nullptr || nLength == 0) {
    pDevice->SetError("hid_write: nothing to write");
    return -1;
  }
  // Byte 0 is the report id; the terminal has unnumbered reports only (id 0).
  if (pData[0] != 0 || nLength > HID_REPORT_SIZE) {
    pDevice->SetError("hid_write: the device has no such output report");
    errno = EINVAL;
    return -1;
  }
  uint8_t abReport[HID_REPORT_SIZE] = {};
  std::memcpy(abReport, pData, nLength);
  if (!BusSend(pDevice->m_nFd, CBusWriter(BUS_MSG_OUTPUT).Bytes(abReport, HID_REPORT_SIZE).Message())) {
    // The simulator ended the connection: the device is gone, which hidraw
    // tells a write with ENODEV (hidapi passes write(2)'s errno on).
    if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) errno = ENODEV;
    pDevice->SetError(std::strerror(errno));
    return -1;
  }
  pDevice->ClearError();
  return static_cast<int>(nLength);
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* pDevice, unsigned char* pData, size_t nLength,
                                                  int nMilliseconds) {
  return ReadTimeout(pDevice, pData, nLength, nMilliseconds);
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* pDevice, unsigned char* pData, size_t nLength) {
  return ReadTimeout(pDevice, pData, nLength, -1);
}

// Answered from the string that hid_open_path stored, with no traffic on the bus; the serial
// number below works the same way.
int HID_API_EXPORT_CALL hid_get_product_string(hid_device* pDevice, wchar_t* pString, size_t nMax) {
  if (pDevice == nullptr) return -1;
  return CopyString(pDevice->m_strProduct, pString, nMax);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* pDevice, wchar_t* pString, size_t nMax) {
  if (pDevice == nullptr) return -1;
  return CopyString(pDevice->m_strSerial, pString, nMax);
}

// A null device asks for the error of the calls that have no device to keep it, hid_enumerate and
// hid_open_path. The pointer leads into the stored text, so it holds only until a later call
// changes that text or the device is closed.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* pDevice) {
  if (pDevice == nullptr) {
    std::lock_guard lock(g_mutexError);
    return g_strError.empty() ? L"Success" : g_strError.c_str();
  }
  std::lock_guard lock(pDevice->m_mutexError);
  return pDevice->m_strError.empty() ? L"Success" : pDevice->m_strError.c_str();
}

}  // extern "C"
