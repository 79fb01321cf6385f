#include "link/SerialLine.h"

#include "link/ResultCodes.h"
#include "platform/LocalClock.h"
#include "protocol/Timeouts.h"

CPort::ERead CSerialLine::Read(uint8_t* pBuffer, uint32_t nMax, uint32_t& nRead) {
  size_t nCount = 0;
  const CSerialPort::EIo eIo = m_pPort->Read(pBuffer, nMax, m_wake, nCount);
  nRead = static_cast<uint32_t>(nCount);
  if (eIo == CSerialPort::IO_WOKEN) return READ_WOKEN;
  return eIo == CSerialPort::IO_GONE ? READ_GONE : READ_BYTES;
}

int32_t CSerialLine::Write(const uint8_t* pBytes, int32_t nCount, int32_t* pError, CLocalClock& clock) {
  size_t nWritten = 0;
  bool bPending = false;
  uint16_t nDeadline = 0;
  uint16_t nMinute = 0;
  for (;;) {
    const size_t nBefore = nWritten;
    const CSerialPort::EIo eIo = m_pPort->Write(pBytes + nWritten, static_cast<size_t>(nCount) - nWritten, m_wake,
                                                WRITE_SLICE_MS, nWritten);
    if (eIo == CSerialPort::IO_DONE) return static_cast<int32_t>(nWritten);
    if (eIo != CSerialPort::IO_TIMEOUT) {
      // Closed, or the line failed for good (hang-up, unplugged adapter).
      *pError = ERR_PORT_CLOSED;
      return static_cast<int32_t>(nWritten);
    }
    // A line that took bytes is no longer pending: a new stall gets a new deadline.
    if (nWritten != nBefore) bPending = false;
    uint16_t nNowMinute = 0;
    uint16_t nNowSecond = 0;
    clock.GetMinuteSecond(nNowMinute, nNowSecond);
    if (!bPending) {
      // Found pending: the deadline is five seconds on from the local clock's
      // second, counted on across one change of minute.
      nMinute = nNowMinute;
      nDeadline = static_cast<uint16_t>(nNowSecond + WRITE_DEADLINE_SECONDS);
      bPending = true;
      continue;
    }
    const uint16_t nSecond = static_cast<uint16_t>(nNowMinute != nMinute ? nNowSecond + 60 : nNowSecond);
    if (nSecond > nDeadline) {
      // What the driver still holds is dropped: it must never reach the
      // terminal in front of a later frame.
      m_pPort->DiscardOutput();
      *pError = ERR_WRITE_TIMEOUT;
      return static_cast<int32_t>(nWritten);
    }
  }
}
