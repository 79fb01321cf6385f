// USB terminal discovery: the link's list of the KT-7R terminals (listed by
// the bus watcher), their descriptions, and opening one of them by its number.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "link/UsbPort.h"
#include "platform/DeviceAccess.h"

int CTerminalLink::EnumerateTerminals() {
  CBusWatcher* pWatcher = m_pWatcher;
  if (pWatcher == nullptr) {
    // A link alone lists through a watcher of its own, never started: it
    // remembers the terminals from one listing to the next, and tells no
    // removals.
    std::lock_guard lock(m_mutexTerminals);
    if (!m_pOwnWatcher) m_pOwnWatcher = std::make_unique<CBusWatcher>(*m_pBus);
    pWatcher = m_pOwnWatcher.get();
  }
  CBusListing listing = pWatcher->List();
  int nMaxDescLen = 0;
  for (const CTerminalInfo& info : listing.m_terminals)
    nMaxDescLen = std::max(nMaxDescLen, static_cast<int>(info.m_strDescription.size()));
  std::lock_guard lock(m_mutexTerminals);
  m_terminals.swap(listing.m_terminals);
  m_unopened.swap(listing.m_unopened);
  m_nMaxDescLen = nMaxDescLen;
  return static_cast<int>(m_terminals.size());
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
  m_bHeldByAnotherRun = !pHold && error.m_nError == EBUSY;
  if (!pDevice) {
    m_openError = error;
    m_bOpenFailedOnClaim = !pHold;
    NoteOpenFailure("cannot open the USB terminal " + info.m_strPath + ": " +
                    (pHold ? DescribeDeviceOpenError(info.m_strPath, error)
                           : DescribeDeviceHoldError(info.m_strPath, error)));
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
  m_nPlugIn = info.m_nPlugIn;
  strPortName = info.m_strDescription;
  return 0;
}
