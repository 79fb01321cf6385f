#include <cstring>

#include "link/TerminalLink.h"
#include "platform/SerialPort.h"

namespace {
// A pending serial write re-reads the clock at least this often.
constexpr int WRITE_POLL_SLICE_MS = 100;
// Seconds a pending serial write may wait, counted on the local clock.
constexpr uint16_t WRITE_DEADLINE_SECONDS = 5;
}  // namespace

int32_t CTerminalLink::Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) {
  if (!m_gateUsage.IsOpen()) {
    *pError = ERR_PORT_CLOSED;
    return 0;
  }
  *pError = 0;
  if (nCount <= 0) return 0;
  return m_nKind == PORT_COM ? WriteSerial(nCount, pBytes, pError) : WriteUsb(nCount, pBytes, pError);
}

int32_t CTerminalLink::WriteSerial(int32_t nCount, const uint8_t* pBytes, int32_t* pError) {
  CUsageScope usage(m_gateUsage);
  if (!usage) {
    *pError = ERR_PORT_CLOSED;
    return 0;
  }
  auto& port = *static_cast<CSerialPort*>(m_hPort.get());
  int32_t nWritten = 0;
  bool bPending = false;
  uint16_t nDeadline = 0;
  uint16_t nMinute = 0;
  while (nWritten < nCount) {
    ssize_t n = port.WriteSome(pBytes + nWritten, static_cast<size_t>(nCount - nWritten));
    if (n < 0) {
      // The line failed for good (hang-up, unplugged adapter).
      *pError = ERR_PORT_CLOSED;
      return nWritten;
    }
    if (n > 0) {
      nWritten += static_cast<int32_t>(n);
      bPending = false;
      continue;
    }
    if (!bPending) {
      // Found pending: the deadline is five seconds on from the local clock's
      // second, counted on across one change of minute.
      uint16_t nSecond = 0;
      m_pClock->GetMinuteSecond(nMinute, nSecond);
      nDeadline = static_cast<uint16_t>(nSecond + WRITE_DEADLINE_SECONDS);
      bPending = true;
    }
    CSerialPort::EWait eWait = port.WaitWritable(m_pCloseSignal->Fd(), WRITE_POLL_SLICE_MS);
    if (eWait == CSerialPort::WAIT_WOKEN || eWait == CSerialPort::WAIT_HANGUP) {
      *pError = ERR_PORT_CLOSED;
      return nWritten;
    }
    if (eWait == CSerialPort::WAIT_READY) continue;
    uint16_t nNowMinute = 0;
    uint16_t nNowSecond = 0;
    m_pClock->GetMinuteSecond(nNowMinute, nNowSecond);
    uint16_t nSecond = static_cast<uint16_t>(nNowMinute != nMinute ? nNowSecond + 60 : nNowSecond);
    if (nSecond > nDeadline) {
      // Nothing of the rest was handed to the driver, so nothing is left in
      // flight to use this call's buffer; what the driver holds is dropped.
      port.DiscardOutput();
      *pError = ERR_WRITE_TIMEOUT;
      return nWritten;
    }
  }
  return nWritten;
}

int32_t CTerminalLink::WriteUsb(int32_t nCount, const uint8_t* pBytes, int32_t* pError) {
  int32_t nSent = 0;
  int32_t nRemaining = nCount;
  uint8_t abReport[HID_REPORT_SIZE];
  while (nRemaining > 0) {
    int32_t n = nRemaining <= static_cast<int32_t>(HID_REPORT_PAYLOAD_MAX) ? nRemaining
                                                                          : static_cast<int32_t>(HID_REPORT_PAYLOAD_MAX);
    std::memset(abReport, 0, sizeof abReport);
    abReport[1] = static_cast<uint8_t>(n);
    std::memcpy(abReport + 2, pBytes + nSent, static_cast<size_t>(n));
    {
      // Between reports the link may have been closed by the removal monitor.
      CUsageScope usage(m_gateUsage);
      if (!usage) {
        *pError = ERR_PORT_CLOSED;
        return nSent;
      }
      // A report whose write fails counts as sent: the loss shows as an
      // answer that does not come.
      static_cast<CHidDevice*>(m_hPort.get())->WriteReport(abReport);
    }
    nSent += n;
    nRemaining -= n;
  }
  return nSent;
}
