// USB terminal discovery: listing the KT-7R terminals among the HID
// interfaces, their descriptions, and opening one of them by its number.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "link/PauseUnlessStopped.h"
#include "link/TerminalLink.h"
#include "link/UsbPort.h"
#include "platform/DeviceAccess.h"
#include "protocol/Timeouts.h"

namespace {

// The product text is at most this many bytes, the serial number at most this many units.
constexpr size_t DESC_PART_MAX = 256;

// The product string in the multibyte text of the locale set at start-up.
// ASCII stays as it is; a character that the locale cannot express becomes
// '?'. The text ends before a character whose bytes would pass the limit, so
// no character is ever cut.
std::string NarrowProduct(const std::wstring& strProduct) {
  std::string strText;
  char szBytes[MB_LEN_MAX];
  for (wchar_t wc : strProduct) {
    if (wc == L'\0') break;
    std::mbstate_t state{};
    size_t n = std::wcrtomb(szBytes, wc, &state);
    if (n == static_cast<size_t>(-1)) {
      szBytes[0] = '?';
      n = 1;
    }
    if (strText.size() + n > DESC_PART_MAX) break;
    strText.append(szBytes, n);
  }
  return strText;
}

// The serial number narrowed unit by unit to the unit's low 8 bits. A unit
// whose low 8 bits are zero ends it, as a zero unit does: a zero byte cannot
// stand inside the 8-bit text.
std::string NarrowSerial(const std::wstring& strSerial) {
  std::string strText;
  for (size_t i = 0; i < strSerial.size() && i < DESC_PART_MAX; ++i) {
    const auto nByte = static_cast<uint8_t>(static_cast<uint32_t>(strSerial[i]) & 0xFFu);
    if (nByte == 0) break;
    strText.push_back(static_cast<char>(nByte));
  }
  return strText;
}

}  // namespace

int CTerminalLink::EnumerateTerminals() {
  std::vector<CTerminalInfo> terminals;
  std::vector<CUnopenedTerminal> unopened;
  int nMaxDescLen = 0;
  ListTerminals(terminals, nMaxDescLen, std::stop_token(), &unopened);
  std::lock_guard lock(m_mutexTerminals);
  m_terminals.swap(terminals);
  m_unopened.swap(unopened);
  m_nMaxDescLen = nMaxDescLen;
  return static_cast<int>(m_terminals.size());
}

int CTerminalLink::ListTerminals(std::vector<CTerminalInfo>& terminals, int& nMaxDescLen, std::stop_token stop,
                                 std::vector<CUnopenedTerminal>* pUnopened) {
  terminals.clear();
  if (pUnopened != nullptr) pUnopened->clear();
  nMaxDescLen = 0;
  const std::vector<CHidInterface> interfaces = m_pBus->ListInterfaces();
  for (size_t n = 0; n < interfaces.size() && !stop.stop_requested(); ++n) {
    // The identifiers come with the enumeration, so other HID devices are never opened.
    if (interfaces[n].m_nVendorId != KT7R_VENDOR_ID || interfaces[n].m_nProductId != KT7R_PRODUCT_ID) continue;
    CTerminalInfo info;
    CDeviceOpenError error;
    std::unique_ptr<CHidDevice> pDevice = OpenHidInterface(interfaces, n, info, error);
    if (!pDevice) {
      // Not a terminal that can be used or numbered, but one a person must
      // hear about: without the udev rule every terminal is such a one.
      if (pUnopened != nullptr)
        pUnopened->push_back({info.m_strPath, error, DescribeDeviceOpenError(info.m_strPath, error)});
      continue;
    }
    if (!PauseUnlessStopped(stop, TERMINAL_PAUSE_MS)) break;

    std::wstring strText;
    if (pDevice->GetProductString(strText)) info.m_strDescription = NarrowProduct(strText);
    if (pDevice->GetSerialNumberString(strText)) {
      info.m_strSerial = NarrowSerial(strText);
      info.m_strDescription += '-';
      info.m_strDescription += info.m_strSerial;
    }
    nMaxDescLen = std::max(nMaxDescLen, static_cast<int>(info.m_strDescription.size()));
    terminals.push_back(std::move(info));
  }
  return static_cast<int>(terminals.size());
}

std::unique_ptr<CHidDevice> CTerminalLink::OpenHidInterface(const std::vector<CHidInterface>& interfaces, size_t n,
                                                            CTerminalInfo& info, CDeviceOpenError& error) {
  if (n >= interfaces.size()) return nullptr;
  info.m_strPath = interfaces[n].m_strPath;
  return m_pBus->OpenPath(info.m_strPath, error);
}

int CTerminalLink::GetTerminalDescription(int nIndex, char* pBuffer, size_t nBufferSize) {
  std::lock_guard lock(m_mutexTerminals);
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= m_terminals.size() || pBuffer == nullptr) return -1;
  const std::string& strDescription = m_terminals[static_cast<size_t>(nIndex)].m_strDescription;
  if (strDescription.size() + 1 > nBufferSize) return -1;
  std::memcpy(pBuffer, strDescription.c_str(), strDescription.size() + 1);
  return 0;
}

std::vector<CTerminalInfo> CTerminalLink::GetTerminals() {
  std::lock_guard lock(m_mutexTerminals);
  return m_terminals;
}

std::vector<CUnopenedTerminal> CTerminalLink::GetUnopenedTerminals() {
  std::lock_guard lock(m_mutexTerminals);
  return m_unopened;
}

int CTerminalLink::GetMaxDescLen() {
  std::lock_guard lock(m_mutexTerminals);
  return m_nMaxDescLen;
}

int CTerminalLink::OpenUsb(int nNumber, std::string& strPortName) {
  CTerminalInfo info;
  {
    std::lock_guard lock(m_mutexTerminals);
    if (nNumber < 1 || static_cast<size_t>(nNumber) > m_terminals.size()) return ERR_NO_TERMINAL;
    info = m_terminals[static_cast<size_t>(nNumber) - 1];
  }
  return OpenUsbTerminal(info, strPortName);
}

int CTerminalLink::OpenUsbTerminal(const CTerminalInfo& info, std::string& strPortName) {
  // Claimed before it is opened, so that a terminal another run is upgrading
  // is left alone; the listings' opens are no claims and go on meanwhile.
  CDeviceOpenError error;
  std::unique_ptr<CDeviceHold> pHold = m_pBus->HoldExclusive(info.m_strPath, error);
  std::unique_ptr<CHidDevice> pDevice;
  if (pHold) pDevice = m_pBus->OpenPath(info.m_strPath, error);
  if (!pDevice) {
    NoteOpenFailure("cannot open the USB terminal " + info.m_strPath + ": " +
                    DescribeDeviceOpenError(info.m_strPath, error));
    return ERR_PORT_OPEN;
  }
  auto pPort = std::make_unique<CUsbPort>(std::move(pDevice));
  if (!pPort->IsValid()) {
    NoteOpenFailure(std::string("cannot create the link's close signal: ") + std::strerror(errno));
    return ERR_OPEN_RESOURCES;
  }
  m_pPort = std::move(pPort);
  m_pHold = std::move(pHold);
  m_strDevicePath = info.m_strPath;
  strPortName = info.m_strDescription;
  return 0;
}
