#include <cstring>

#include "link/TerminalLink.h"
#include "platform/SerialPort.h"

namespace {
// How long one USB read may block before the reader tests its stop flag.
constexpr int USB_READ_SLICE_MS = 100;
}  // namespace

void CTerminalLink::ReaderThread() {
  if (m_nKind == PORT_COM)
    ReadSerialLoop(*static_cast<CSerialPort*>(m_hPort.get()));
  else
    ReadUsbLoop(*static_cast<CHidDevice*>(m_hPort.get()));
}

void CTerminalLink::ReadSerialLoop(CSerialPort& port) {
  uint8_t abBuffer[READER_BUFFER_SIZE];
  while (!m_bStopReader.load()) {
    CSerialPort::EWait eWait = port.WaitReadable(m_pCloseSignal->Fd(), -1);
    if (eWait == CSerialPort::WAIT_WOKEN) break;
    ssize_t n = port.ReadSome(abBuffer, sizeof abBuffer);
    if (n > 0) {
      PutIntoRing(abBuffer, static_cast<uint32_t>(n));
      m_hDataReady->Set();
      continue;  // a hung-up line is drained before the reader stops
    }
    if (eWait == CSerialPort::WAIT_HANGUP || n < 0) {
      // The device is gone (hang-up, unplugged adapter). Polling it again would
      // spin; wait for Close instead, and let the main thread meet time-outs.
      m_pCloseSignal->Wait(-1);
      break;
    }
    // Nothing after all: the input was flushed between the poll and the read.
  }
}

void CTerminalLink::ReadUsbLoop(CHidDevice& device) {
  uint8_t abReport[HID_REPORT_SIZE];
  while (!m_bStopReader.load()) {
    std::memset(abReport, 0, sizeof abReport);
    int r = device.ReadReport(abReport, USB_READ_SLICE_MS);
    if (r < 0) {
      // Unplugged: the removal monitor closes the link; until then, wait for it.
      m_pCloseSignal->Wait(-1);
      break;
    }
    uint32_t n = abReport[1];
    if (r == 0 || n == 0 || n > HID_REPORT_PAYLOAD_MAX) continue;
    PutIntoRing(abReport + 2, n);
    m_hDataReady->Set();
  }
}

void CTerminalLink::PutIntoRing(const uint8_t* pBytes, uint32_t nCount) {
  uint32_t nWrite = m_nWriteIndex.load(std::memory_order_relaxed);
  // Acquire pairs with ReadTimed's release: bytes it copied out are free to overwrite.
  uint32_t nRead = m_nReadIndex.load(std::memory_order_acquire);
  uint32_t nUnread = nWrite >= nRead ? nWrite - nRead : nWrite + m_nRingSize - nRead;
  uint32_t nFree = m_nRingSize - 1 - nUnread;
  // Overwriting unread bytes would race with the main thread copying them out;
  // a terminal that sends this far ahead of the protocol loses the excess instead.
  if (nCount > nFree) nCount = nFree;
  uint32_t nRoom = m_nRingSize - nWrite;
  if (nCount < nRoom) {
    std::memcpy(m_pRing.get() + nWrite, pBytes, nCount);
    nWrite += nCount;
  } else {
    std::memcpy(m_pRing.get() + nWrite, pBytes, nRoom);
    std::memcpy(m_pRing.get(), pBytes + nRoom, nCount - nRoom);
    nWrite = nCount - nRoom;
  }
  // Published only after the bytes are in place.
  m_nWriteIndex.store(nWrite, std::memory_order_release);
}

int CTerminalLink::ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t nTimeoutMs) {
  CUsageScope usage(m_gateUsage);
  if (!usage) return ERR_READ_TIMEOUT;  // no link open; the count is left alone

  if (!m_hDataReady->Wait(nTimeoutMs) || !m_gateUsage.IsOpen()) {
    *pCount = 0;
    return ERR_READ_TIMEOUT;
  }
  uint32_t r = m_nReadIndex.load(std::memory_order_relaxed);
  uint32_t w = m_nWriteIndex.load(std::memory_order_acquire);
  if (r == w) {
    *pCount = 0;
    m_hDataReady->Reset();
    // The reader may have added bytes between the compare and the reset.
    if (m_nWriteIndex.load(std::memory_order_acquire) != r) m_hDataReady->Set();
    return 0;
  }
  uint32_t nAvailable = w > r ? w - r : w + m_nRingSize - r;
  uint32_t nLen = nMax < nAvailable ? nMax : nAvailable;
  if (r + nLen <= m_nRingSize) {
    std::memcpy(pDest, m_pRing.get() + r, nLen);
  } else {
    uint32_t nFirst = m_nRingSize - r;
    std::memcpy(pDest, m_pRing.get() + r, nFirst);
    std::memcpy(pDest + nFirst, m_pRing.get(), nLen - nFirst);
  }
  uint32_t nNewRead = r + nLen;
  if (nNewRead >= m_nRingSize) nNewRead -= m_nRingSize;
  m_nReadIndex.store(nNewRead, std::memory_order_release);
  *pCount = static_cast<int32_t>(nLen);
  if (m_nWriteIndex.load(std::memory_order_acquire) == nNewRead) {
    m_hDataReady->Reset();
    if (m_nWriteIndex.load(std::memory_order_acquire) != nNewRead) m_hDataReady->Set();
  }
  return 0;
}

void CTerminalLink::Purge() {
  CUsageScope usage(m_gateUsage);
  if (!usage) return;
  if (m_nKind == PORT_COM) static_cast<CSerialPort*>(m_hPort.get())->DiscardInput();
  m_nReadIndex.store(m_nWriteIndex.load(std::memory_order_acquire), std::memory_order_release);
}
