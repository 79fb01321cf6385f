#include "link/TerminalLink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "link/BusWatcher.h"
#include "link/SerialLine.h"
#include "platform/ConsoleLines.h"
#include "platform/SerialPort.h"

CTerminalLink::CTerminalLink() : CTerminalLink(SystemHidBus()) {}

CTerminalLink::CTerminalLink(CHidBus& bus) : CTerminalLink(bus, nullptr) {}

CTerminalLink::CTerminalLink(CHidBus& bus, CBusWatcher* pWatcher)
    : m_pWatcher(pWatcher), m_pBus(&bus), m_pClock(&SystemClock()) {}

// The link is not expected to be open at exit, but a thread left running on a
// destroyed object would crash the process on its way out: stop them all.
CTerminalLink::~CTerminalLink() {
  Close();
  std::lock_guard lock(m_mutexTerminals);
  m_terminals.clear();
  m_unopened.clear();
}

void CTerminalLink::Reset() {
  {
    std::lock_guard lock(m_mutexTerminals);
    m_nMaxDescLen = 0;
  }
  m_nKind = 0;
  m_bPortLost.store(false);
  m_bUnplugged.store(false);
  m_nReadIndex.store(0, std::memory_order_release);
  m_nWriteIndex.store(0, std::memory_order_release);
  m_pPort.reset();
  m_pHold.reset();
  m_hDataReady.reset();
  m_nRingSize = RING_SIZE;
  // A ring left by an Open that failed without a Close is replaced, not leaked.
  m_pRing.reset(new (std::nothrow) uint8_t[RING_SIZE]);
  std::memset(m_szPortName, 0, sizeof m_szPortName);
  m_strDevicePath.clear();
  m_nPlugIn = 0;
}

int CTerminalLink::Open(int nKind, int nNumber) { return OpenLocked(nKind, nNumber, nullptr); }

int CTerminalLink::OpenTerminal(const CTerminalInfo& info) { return OpenLocked(PORT_USB, 0, &info); }

std::string CTerminalLink::GetOpenFailure() const {
  std::lock_guard lock(m_mutexOpenClose);
  return m_strOpenFailure;
}

bool CTerminalLink::WasHeldByAnotherRun() const {
  std::lock_guard lock(m_mutexOpenClose);
  return m_bHeldByAnotherRun;
}

CDeviceOpenError CTerminalLink::GetOpenError() const {
  std::lock_guard lock(m_mutexOpenClose);
  return m_openError;
}

bool CTerminalLink::OpenFailedOnClaim() const {
  std::lock_guard lock(m_mutexOpenClose);
  return m_bOpenFailedOnClaim;
}

void CTerminalLink::NoteOpenFailure(const std::string& strText) {
  m_strOpenFailure = strText;
  if (m_bOpenFailuresSaid) WriteFailureLine("brimload: %s", strText.c_str());
}

int CTerminalLink::OpenLocked(int nKind, int nNumber, const CTerminalInfo* pInfo) {
  // An opening the run did not Close (failed, or closed by the watcher) may
  // still be watched.
  StopWatchingRemoval();

  std::lock_guard lock(m_mutexOpenClose);
  ++m_nOpening;
  Reset();
  m_strOpenFailure.clear();
  m_bHeldByAnotherRun = false;
  m_openError = CDeviceOpenError{};
  m_bOpenFailedOnClaim = false;
  if (!m_pRing) {
    NoteOpenFailure("cannot open the link: out of memory for the receive ring");
    return ERR_OPEN_RESOURCES;
  }
  std::string strPortName;
  int nResult;
  if (nKind == PORT_COM) {
    nResult = OpenSerial(nNumber, strPortName);
  } else if (nKind == PORT_USB) {
    nResult = pInfo != nullptr ? OpenUsbTerminal(*pInfo, strPortName) : OpenUsb(nNumber, strPortName);
  } else {
    nResult = ERR_BAD_PORT_KIND;
  }
  if (nResult != 0) return nResult;

  m_nKind = nKind;
  // A serial path that does not fit was refused above; a USB description
  // longer than the field (possible only with non-ASCII product strings) is
  // kept as far as it fits.
  std::snprintf(m_szPortName, sizeof m_szPortName, "%s", strPortName.c_str());
  if (!StartReader()) {
    ReleaseLocked();
    return ERR_OPEN_RESOURCES;
  }
  if (nKind == PORT_USB) WatchForRemovalLocked(m_nPlugIn);
  m_gateUsage.Open();
  return 0;
}

bool CTerminalLink::StartReader() {
  m_hDataReady = std::make_unique<CManualEvent>();
  try {
    m_hReaderThread = std::thread([this] { ReaderThread(); });
  } catch (const std::system_error& error) {
    NoteOpenFailure(std::string("cannot start the reader thread: ") + error.what());
    return false;
  }
  return true;
}

int CTerminalLink::OpenSerial(int nNumber, std::string& strPortName) {
  std::string strPath = CSerialPort::DevicePath(nNumber);
  if (strPath.size() >= PORT_NAME_SIZE) {
    NoteOpenFailure("serial device path too long: " + strPath);
    return ERR_PORT_OPEN;
  }
  std::string strReason;
  std::unique_ptr<CSerialPort> pPort = CSerialPort::Open(strPath, strReason);
  if (!pPort) {
    NoteOpenFailure("cannot open serial port " + strPath + ": " + strReason);
    return ERR_PORT_OPEN;
  }
  pPort->DiscardInput();
  if (ConfigureSerial(pPort.get()) != 0) {
    // A line at the wrong speed would garble the whole transfer.
    NoteOpenFailure("serial port " + strPath + " refused the line settings");
    return ERR_PORT_SETUP;
  }
  auto pLine = std::make_unique<CSerialLine>(std::move(pPort));
  if (!pLine->IsValid()) {
    // Without it Close could not wake the reader, and would wait for ever.
    NoteOpenFailure(std::string("cannot create the link's close signal: ") + std::strerror(errno));
    return ERR_OPEN_RESOURCES;
  }
  m_pPort = std::move(pLine);
  strPortName = strPath;
  return 0;
}

int CTerminalLink::ConfigureSerial(CSerialPort* pPort) {
  if (pPort == nullptr || !pPort->ConfigureLine(115200)) return ERR_PORT_SETUP;
  pPort->AssertModemLines();
  return 0;
}

int CTerminalLink::Close() {
  {
    std::lock_guard lock(m_mutexOpenClose);
    // The watcher's Close of the opening that ends here finds it over.
    ++m_nOpening;
    ReleaseLocked();
  }
  // Outside the lock: the watcher may be telling this link, and waiting for
  // the lock in CloseFromWatcher, where it finds its opening closed.
  StopWatchingRemoval();
  return 0;
}

void CTerminalLink::ReleaseLocked() {
  if (m_hReaderThread.joinable()) {
    // Refuse new port operations, wake the ones inside (a pending write and
    // the reader wait on the port's wake-up, ReadTimed on the data event) and
    // let them leave.
    m_gateUsage.Shut();
    m_pPort->Wake();
    m_hDataReady->Set();
    m_gateUsage.WaitIdle();
    m_hReaderThread.join();
  }
  // Only now is nobody using the port, the ring or the events.
  m_pPort.reset();
  // Given up once the device is closed, so that the next run finds it free.
  m_pHold.reset();
  m_pRing.reset();
  m_hDataReady.reset();
}
