/*
 * Validates the frames a terminal sends and extracts what they carry. ReadExactly fills a buffer
 * first, because CheckReply and CheckReplyHeader index fixed positions without knowing a length.
 * CheckReply keeps nothing, while the other two checks leave kind, length and payload in members
 * for the receiving side.
 */
#include <cstring>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"

int CTerminalProtocol::CheckReply(int nFlag, int nCode, const uint8_t* pBytes) {
  if (nFlag != 0) {
    // BlockAck: the command code is compared as a number, so a code above 255 never matches.
    if (pBytes[0] != FRAME_STX || pBytes[1] != nCode || pBytes[3] != FRAME_STX) return ERR_BAD_FRAME;
    if (Sum16(pBytes, 4) != LoadLe16(pBytes + 4)) return ERR_BAD_FRAME;
    return pBytes[2];
  }
  // HeaderReply: the status is tested before the trailer and the checksum.
  if (pBytes[0] != FRAME_ESC || pBytes[1] != FRAME_STX) return ERR_BAD_FRAME;
  if (pBytes[2] == 0) return ERR_REFUSED;
  // For code 9 the trailer sits one byte later: markers at 5 and 6, checksum at 7, 9 bytes in all.
  const int k = nCode == 9 ? 5 : 4;
  if (pBytes[k] != FRAME_STX || pBytes[k + 1] != FRAME_ESC) return ERR_BAD_FRAME;
  if (Sum16(pBytes, static_cast<size_t>(k + 2)) != LoadLe16(pBytes + k + 2)) return ERR_BAD_FRAME;
  return nCode == 9 ? 0 : pBytes[3];
}

int CTerminalProtocol::CheckReplyHeader(const uint8_t* pBytes) {
  // The markers and the checksum are tested before the status here.
  if (pBytes[0] != FRAME_ESC || pBytes[1] != FRAME_STX || pBytes[9] != FRAME_STX || pBytes[10] != FRAME_ESC ||
      Sum16(pBytes, 11) != LoadLe16(pBytes + 11)) {
    // Set on failure too, because SendAnswer puts the kind into the refusal.
    m_nReplyKind = 0;
    return ERR_BAD_FRAME;
  }
  if (pBytes[2] == 0) {
    m_nReplyKind = 1;
    return ERR_REFUSED;
  }
  m_nReplyKind = pBytes[4];
  m_nReplyLength = LoadLe32(pBytes + 5);
  return 0;
}

int CTerminalProtocol::CheckBlock(const uint8_t* pBytes, uint32_t nCount) {
  std::memset(m_abBlock, 0, sizeof m_abBlock);
  // The lower bound keeps nCount - 3 from wrapping; the upper one limits the copy to 1032 - 8 =
  // 1024 bytes, the size of m_abBlock.
  if (nCount < DATA_BLOCK_OVERHEAD || nCount > DATA_BLOCK_MAX) return ERR_BAD_FRAME;
  if (pBytes[0] != FRAME_STX || pBytes[nCount - 3] != FRAME_STX) return ERR_BAD_FRAME;
  if (Sum16(pBytes, nCount - 2) != LoadLe16(pBytes + nCount - 2)) return ERR_BAD_FRAME;
  // A repeated or skipped block fails here even when its checksum is right.
  if (LoadLe32(pBytes + 1) != static_cast<uint32_t>(m_nBlockCount)) return ERR_BAD_FRAME;
  std::memcpy(m_abBlock, pBytes + 5, nCount - DATA_BLOCK_OVERHEAD);
  return 0;
}

int CTerminalProtocol::ReadExactly(uint8_t* pBuffer, uint32_t nExpected) {
  uint32_t nReceived = 0;
  while (nReceived < nExpected) {
    int32_t nCount = 0;
    // The time-out starts anew with each read, so a frame in pieces may take longer.
    int r = m_channel.ReadTimed(pBuffer + nReceived, nExpected - nReceived, &nCount, m_nReadTimeoutMs);
    if (r != 0) return r;
    nReceived += static_cast<uint32_t>(nCount);
  }
  return 0;
}
