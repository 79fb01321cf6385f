#include <cstring>

#include "link/TerminalLink.h"

void CTerminalLink::ReaderThread() {
  uint8_t abBuffer[READER_BUFFER_SIZE];
  for (;;) {
    uint32_t nRead = 0;
    const CPort::ERead eRead = m_pPort->Read(abBuffer, sizeof abBuffer, nRead);
    if (eRead == CPort::READ_WOKEN) break;
    if (eRead == CPort::READ_GONE) {
      // The device is gone (hang-up, unplugged). Reading it again would spin;
      // the transfer ends now, and this thread waits for Close.
      LosePort();
      m_pPort->WaitUntilWoken();
      break;
    }
    if (nRead == 0) continue;  // the input was flushed between the wait and the read
    PutIntoRing(abBuffer, nRead);
    m_hDataReady->Set();
  }
}

void CTerminalLink::LosePort() {
  // Set before the wake-ups, so that whoever wakes finds why.
  if (m_pPort->WasRemoved()) m_bUnplugged.store(true);
  m_bPortLost.store(true);
  m_pPort->Wake();
  m_hDataReady->Set();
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
  // Read before the index: what the reader put in before it lost the port is
  // then seen, and handed out before the loss is.
  const bool bLost = m_bPortLost.load();
  uint32_t w = m_nWriteIndex.load(std::memory_order_acquire);
  if (r == w) {
    *pCount = 0;
    // Nothing more will come; the event stays set for good.
    if (bLost) return ERR_READ_TIMEOUT;
    m_hDataReady->Reset();
    // The reader may have added bytes, or lost the port, between the compare and the reset.
    if (m_nWriteIndex.load(std::memory_order_acquire) != r || m_bPortLost.load()) m_hDataReady->Set();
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
    if (m_nWriteIndex.load(std::memory_order_acquire) != nNewRead || m_bPortLost.load()) m_hDataReady->Set();
  }
  return 0;
}

void CTerminalLink::Purge() {
  CUsageScope usage(m_gateUsage);
  if (!usage) return;
  m_pPort->DiscardInput();
  m_nReadIndex.store(m_nWriteIndex.load(std::memory_order_acquire), std::memory_order_release);
}
