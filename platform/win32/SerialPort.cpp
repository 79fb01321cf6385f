#include "platform/SerialPort.h"

#include "platform/WakeSignal.h"
#include "platform/win32/NativeHandle.h"
#include "platform/win32/OverlappedIo.h"
#include "platform/win32/SystemMessage.h"

namespace {

// The gap after which a read returns what came. Reads ask only for bytes
// already queued, or for one byte when none is, so they complete at once and
// the gap never delays an answer; it only bounds a read that asked for bytes
// a purge took away meanwhile.
constexpr DWORD SERIAL_READ_GAP_MS = 1;

}  // namespace

std::string CSerialPort::DevicePath(int nPort) { return "\\\\.\\COM" + std::to_string(nPort); }

struct CSerialPort::CState {
  HANDLE hPort;
  OVERLAPPED ovRead;   // the reader thread's
  OVERLAPPED ovWrite;  // the writing thread's
  // A write slice ended with the write still under way: the next Write waits
  // for it, DiscardOutput cancels it. Touched by the writing thread only.
  bool bWritePending;
};

CSerialPort::CSerialPort(std::unique_ptr<CState> pState) : m_pState(std::move(pState)) {}

std::unique_ptr<CSerialPort> CSerialPort::Open(const std::string& strPath, std::string& strReason) {
  // Exclusive (no sharing) and overlapped, so that a read and a write can be
  // under way at once and a wait can be woken.
  HANDLE hPort = CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (hPort == INVALID_HANDLE_VALUE) {
    strReason = SystemMessage(GetLastError());
    return nullptr;
  }
  auto pState = std::make_unique<CState>(CState{hPort, {}, {}, false});
  pState->ovRead.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  pState->ovWrite.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (pState->ovRead.hEvent == nullptr || pState->ovWrite.hEvent == nullptr) {
    strReason = SystemMessage(GetLastError());
    if (pState->ovRead.hEvent != nullptr) CloseHandle(pState->ovRead.hEvent);
    if (pState->ovWrite.hEvent != nullptr) CloseHandle(pState->ovWrite.hEvent);
    CloseHandle(hPort);
    return nullptr;
  }
  return std::unique_ptr<CSerialPort>(new CSerialPort(std::move(pState)));
}

CSerialPort::~CSerialPort() {
  // Nothing is left pending by Read and Write but a write slice's; it must
  // let go of its caller's buffer before the handle goes.
  if (m_pState->bWritePending) CancelOverlapped(m_pState->hPort, m_pState->ovWrite);
  CloseHandle(m_pState->hPort);
  CloseHandle(m_pState->ovRead.hEvent);
  CloseHandle(m_pState->ovWrite.hEvent);
}

bool CSerialPort::ConfigureLine(uint32_t nBaud) {
  DCB line{};
  line.DCBlength = sizeof line;
  if (!GetCommState(m_pState->hPort, &line)) return false;
  line.BaudRate = nBaud;
  line.ByteSize = 8;
  line.Parity = NOPARITY;
  line.StopBits = ONESTOPBIT;
  line.fBinary = TRUE;
  line.fParity = FALSE;
  // No flow control either way; DTR and RTS simply held on; modem lines ignored.
  line.fOutxCtsFlow = FALSE;
  line.fOutxDsrFlow = FALSE;
  line.fDsrSensitivity = FALSE;
  line.fDtrControl = DTR_CONTROL_ENABLE;
  line.fRtsControl = RTS_CONTROL_ENABLE;
  line.fOutX = FALSE;
  line.fInX = FALSE;
  line.fTXContinueOnXoff = TRUE;
  // Every byte as it came: no replacement, no dropped zeros, and a line error
  // must not stop all further reads and writes.
  line.fErrorChar = FALSE;
  line.fNull = FALSE;
  line.fAbortOnError = FALSE;
  if (!SetCommState(m_pState->hPort, &line)) return false;

  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = SERIAL_READ_GAP_MS;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = 0;
  // Writes have no time-out of the driver's: Write waits in slices itself.
  timeouts.WriteTotalTimeoutMultiplier = 0;
  timeouts.WriteTotalTimeoutConstant = 0;
  if (!SetCommTimeouts(m_pState->hPort, &timeouts)) return false;

  // SetCommState may succeed with a setting the driver rounded: read back.
  DCB check{};
  check.DCBlength = sizeof check;
  return GetCommState(m_pState->hPort, &check) && check.BaudRate == nBaud && check.ByteSize == 8 &&
         check.Parity == NOPARITY && check.StopBits == ONESTOPBIT && !check.fOutxCtsFlow && !check.fOutxDsrFlow &&
         !check.fOutX && !check.fInX;
}

void CSerialPort::AssertModemLines() {
  EscapeCommFunction(m_pState->hPort, SETDTR);
  EscapeCommFunction(m_pState->hPort, SETRTS);
}

void CSerialPort::DiscardInput() { PurgeComm(m_pState->hPort, PURGE_RXCLEAR); }

void CSerialPort::DiscardOutput() {
  PurgeComm(m_pState->hPort, PURGE_TXABORT | PURGE_TXCLEAR);
  if (m_pState->bWritePending) {
    CancelOverlapped(m_pState->hPort, m_pState->ovWrite);
    m_pState->bWritePending = false;
  }
}

namespace {

// Bytes received and not yet read; 0 when the driver cannot tell.
DWORD QueuedInput(HANDLE hPort) {
  COMSTAT status{};
  DWORD nErrors = 0;
  return ClearCommError(hPort, &nErrors, &status) ? status.cbInQue : 0;
}

// One read of at most nAsked bytes, woken by the wake handle.
CSerialPort::EIo ReadOnce(HANDLE hPort, OVERLAPPED& ov, HANDLE hWake, uint8_t* pBuffer, DWORD nAsked, DWORD& nDone) {
  nDone = 0;
  if (!ReadFile(hPort, pBuffer, nAsked, &nDone, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return CSerialPort::IO_GONE;
    DWORD nError = 0;
    switch (AwaitOverlapped(hPort, ov, hWake, INFINITE, nDone, nError)) {
      case OVERLAPPED_DONE: break;
      case OVERLAPPED_WOKEN: CancelOverlapped(hPort, ov); return CSerialPort::IO_WOKEN;
      default: return CSerialPort::IO_GONE;
    }
  }
  // Without a total time-out a read ends only with bytes: none means the line
  // is gone (a hung-up far end), and reading on would spin.
  return nDone == 0 ? CSerialPort::IO_GONE : CSerialPort::IO_DONE;
}

DWORD AtMost(size_t nFirst, size_t nSecond) { return static_cast<DWORD>(nFirst < nSecond ? nFirst : nSecond); }

}  // namespace

CSerialPort::EIo CSerialPort::Read(uint8_t* pBuffer, size_t nMax, const CWakeSignal& wake, size_t& nRead) {
  nRead = 0;
  if (nMax == 0) return IO_DONE;
  HANDLE hPort = m_pState->hPort;
  HANDLE hWake = AsHandle(wake.NativeHandle());
  // What is queued is read at once; with nothing queued, one byte is awaited
  // and what came with it is read right after.
  const DWORD nQueued = QueuedInput(hPort);
  DWORD nDone = 0;
  const EIo eIo = ReadOnce(hPort, m_pState->ovRead, hWake, pBuffer, nQueued == 0 ? 1 : AtMost(nQueued, nMax), nDone);
  if (eIo != IO_DONE) return eIo;
  nRead = nDone;
  const DWORD nMore = nQueued == 0 ? AtMost(QueuedInput(hPort), nMax - nRead) : 0;
  // Woken or gone meanwhile: the bytes read go up first, the next Read says so.
  if (nMore > 0 && ReadOnce(hPort, m_pState->ovRead, hWake, pBuffer + nRead, nMore, nDone) == IO_DONE) nRead += nDone;
  return IO_DONE;
}

CSerialPort::EIo CSerialPort::Write(const uint8_t* pBytes, size_t nCount, const CWakeSignal& wake, int nSliceMs,
                                    size_t& nWritten) {
  HANDLE hPort = m_pState->hPort;
  OVERLAPPED& ov = m_pState->ovWrite;
  size_t nDone = 0;
  while (nDone < nCount) {
    DWORD n = 0;
    // A write left pending by the last slice covers these very bytes: wait on.
    if (!m_pState->bWritePending) {
      const DWORD nAsked = AtMost(nCount - nDone, MAXDWORD);
      if (!WriteFile(hPort, pBytes + nDone, nAsked, &n, &ov)) {
        if (GetLastError() != ERROR_IO_PENDING) return IO_GONE;
        m_pState->bWritePending = true;
      }
    }
    if (m_pState->bWritePending) {
      DWORD nError = 0;
      switch (AwaitOverlapped(hPort, ov, AsHandle(wake.NativeHandle()), WaitMilliseconds(nSliceMs), n, nError)) {
        case OVERLAPPED_DONE: m_pState->bWritePending = false; break;
        case OVERLAPPED_TIMEOUT: return IO_TIMEOUT;
        case OVERLAPPED_WOKEN:
          n = CancelOverlapped(hPort, ov);
          m_pState->bWritePending = false;
          nWritten += n;
          return IO_WOKEN;
        case OVERLAPPED_FAILED: m_pState->bWritePending = false; return IO_GONE;
      }
    }
    // Without a write time-out the driver ends a write only when it took
    // everything; nothing taken means the line failed.
    if (n == 0) return IO_GONE;
    nDone += n;
    nWritten += n;
  }
  return IO_DONE;
}
