#include "link/UsbPort.h"

#include <cstring>

#include "link/ResultCodes.h"
#include "protocol/Timeouts.h"

CPort::ERead CUsbPort::Read(uint8_t* pBuffer, uint32_t nMax, uint32_t& nRead) {
  nRead = 0;
  uint8_t abReport[HID_REPORT_SIZE];
  while (!m_bWoken.load()) {
    std::memset(abReport, 0, sizeof abReport);
    const EHidIo eIo = m_pDevice->ReadReport(abReport, USB_READ_SLICE_MS);
    if (eIo == HID_IO_GONE) m_bRemoved.store(true);
    if (eIo == HID_IO_GONE || eIo == HID_IO_FAILED) return READ_GONE;
    const uint32_t n = abReport[1];
    if (eIo == HID_IO_TIMEOUT || n == 0 || n > HID_REPORT_PAYLOAD_MAX) continue;
    // The reader's buffer holds a whole report's payload.
    nRead = n < nMax ? n : nMax;
    std::memcpy(pBuffer, abReport + 2, nRead);
    return READ_BYTES;
  }
  return READ_WOKEN;
}

int32_t CUsbPort::Write(const uint8_t* pBytes, int32_t nCount, int32_t* pError, CLocalClock&) {
  int32_t nSent = 0;
  uint8_t abReport[HID_REPORT_SIZE];
  while (nSent < nCount) {
    // Between reports the link may have been closed by the removal monitor.
    if (m_bWoken.load()) {
      *pError = ERR_PORT_CLOSED;
      return nSent;
    }
    const int32_t nLeft = nCount - nSent;
    const int32_t n = nLeft < static_cast<int32_t>(HID_REPORT_PAYLOAD_MAX) ? nLeft : HID_REPORT_PAYLOAD_MAX;
    std::memset(abReport, 0, sizeof abReport);
    abReport[1] = static_cast<uint8_t>(n);
    std::memcpy(abReport + 2, pBytes + nSent, static_cast<size_t>(n));
    // A report whose write fails counts as sent: the loss shows as an answer
    // that does not come. A device that is gone takes nothing more.
    if (m_pDevice->WriteReport(abReport) == HID_IO_GONE) {
      m_bRemoved.store(true);
      *pError = ERR_PORT_CLOSED;
      return nSent;
    }
    nSent += n;
  }
  return nSent;
}

void CUsbPort::Wake() {
  m_bWoken.store(true);
  m_wake.Signal();
}
