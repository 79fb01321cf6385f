/*
 * Receives a reply transfer from the terminal and sends the time-stamp request that leads to one.
 * ReceiveTransfer reads and answers the header, then reads, checks, stores and answers one block
 * after another. CheckBlock leaves each payload in m_abBlock, from where StoreBlock copies it into
 * m_pReplyData. Both take m_nBlockCount as the index of the current block, so it may advance only
 * after both have succeeded.
 */
#include <cstring>
#include <new>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"

namespace {
constexpr int MAX_FAILURES = 5;
constexpr size_t RECEIVE_BUFFER_SIZE = 1200;
}  // namespace

int CTerminalProtocol::SendAnswer(int nFlag, int nValue) {
  uint8_t abFrame[HEADER_REPLY_SIZE];
  int32_t nLength;
  if (nFlag != 0) {
    abFrame[0] = FRAME_STX;
    abFrame[1] = static_cast<uint8_t>(m_nReplyKind);
    abFrame[2] = static_cast<uint8_t>(nValue);
    abFrame[3] = FRAME_STX;
    StoreLe16(abFrame + 4, Sum16(abFrame, 4));
    nLength = BLOCK_ACK_SIZE;
  } else {
    abFrame[0] = FRAME_ESC;
    abFrame[1] = FRAME_STX;
    abFrame[2] = static_cast<uint8_t>(m_nReplyKind);
    // Kind 1, left by a refused header, inverts the value: SendAnswer(0, 1) then sends 0.
    abFrame[3] = static_cast<uint8_t>(m_nReplyKind == 1 ? 1 - nValue : nValue);
    abFrame[4] = FRAME_STX;
    abFrame[5] = FRAME_ESC;
    StoreLe16(abFrame + 6, Sum16(abFrame, 6));
    nLength = HEADER_REPLY_SIZE;
  }
  int32_t nError = 0;
  int32_t nWritten = m_channel.Write(nLength, abFrame, &nError);
  return nWritten == nLength ? 0 : nError;
}

int CTerminalProtocol::StoreBlock(uint32_t nCount) {
  if (m_nReplyKind == REPLY_KIND_DISCARD) return 0;
  if (m_nReplyKind != REPLY_KIND_DATA) return ERR_BAD_REPLY_KIND;
  // The first block replaces the data of an earlier reply with a buffer of the full announced
  // length, so later blocks only copy into place.
  if (m_nBlockCount == 0) {
    m_pReplyData.reset();
    try {
      m_pReplyData = std::make_unique<std::vector<uint8_t>>(m_nReplyLength);
    } catch (const std::bad_alloc&) {
      return ERR_REPLY_TOO_LARGE;
    }
  }
  // Block 2 starts at 2 * 1024 = 2048. The 64-bit product cannot wrap before the bounds test
  // below.
  const uint64_t nOffset = static_cast<uint64_t>(m_nBlockCount) * BLOCK_PAYLOAD_MAX;
  if (!m_pReplyData || nCount > BLOCK_PAYLOAD_MAX || nOffset + nCount > m_pReplyData->size()) return ERR_BAD_FRAME;
  if (nCount > 0) std::memcpy(m_pReplyData->data() + nOffset, m_abBlock, nCount);
  return 0;
}

int CTerminalProtocol::ReceiveTransfer() {
  m_nReplyKind = 0;
  m_nBlockCount = 0;
  int nTries = 0;
  uint8_t abBuffer[RECEIVE_BUFFER_SIZE] = {};

  // The terminal's header may already be waiting in the ring: nothing is purged here.
  int r = ReadExactly(abBuffer, HEADER_FRAME_SIZE);
  if (r != 0) return r;
  r = CheckReplyHeader(abBuffer);
  if (r != 0) {
    SendAnswer(0, 1);
    return r;
  }
  if (m_nReplyKind == REPLY_KIND_DATA && m_nReplyLength > REPLY_LENGTH_MAX) {
    // More than the host will hold: refuse before anything is allocated.
    SendAnswer(0, 1);
    return ERR_REPLY_TOO_LARGE;
  }
  if (SendAnswer(0, 0) == ERR_WRITE_TIMEOUT) return ERR_WRITE_TIMEOUT;

  // A length of 2500 gives frames of 1032, 1032 and 460 bytes, the last with 452 of payload. A
  // length of 0 still takes one empty block of 8 bytes, because the end is tested only after a
  // block.
  uint32_t nRemaining = m_nReplyLength;
  for (;;) {
    const uint32_t nExpected =
        nRemaining < BLOCK_PAYLOAD_MAX ? nRemaining + DATA_BLOCK_OVERHEAD : DATA_BLOCK_MAX;
    std::memset(abBuffer, 0, sizeof abBuffer);
    bool bFailed = ReadExactly(abBuffer, nExpected) != 0 || CheckBlock(abBuffer, nExpected) != 0;
    if (bFailed) {
      // Answered with status 1 and read again from its first byte.
      ++nTries;
      if (SendAnswer(1, 1) == ERR_WRITE_TIMEOUT) return ERR_WRITE_TIMEOUT;
      if (nTries >= MAX_FAILURES) return ERR_RETRIES;
      continue;
    }
    r = StoreBlock(nExpected - DATA_BLOCK_OVERHEAD);
    // A storage error is final, unlike a bad frame: reading the same block again would not help.
    if (r != 0) {
      if (SendAnswer(1, 1) == ERR_WRITE_TIMEOUT) return ERR_WRITE_TIMEOUT;
      return r;
    }
    if (SendAnswer(1, 0) == ERR_WRITE_TIMEOUT) return ERR_WRITE_TIMEOUT;
    nRemaining -= nExpected - DATA_BLOCK_OVERHEAD;
    ++m_nBlockCount;
    // The limit counts failures in a row on one block, not over the whole transfer.
    nTries = 0;
    if (nRemaining == 0) return 0;
  }
}

// Sends a 17-byte record: the request code, 14 characters of text, CR and LF. pszText must
// therefore have at least 14 readable bytes. The result is either an error or status from the
// transfer or the first reply byte, and these can be equal; m_bTimeStampAnswered tells them apart.
int CTerminalProtocol::SendTimeStamp(const char* pszText) {
  uint8_t abRecord[TIME_STAMP_RECORD_SIZE];
  abRecord[0] = REQ_TIME_STAMP;
  std::memcpy(abRecord + 1, pszText, 14);
  abRecord[15] = '\r';
  abRecord[16] = '\n';
  m_bTimeStampAnswered = false;
  int r = SendCommand(CMD_REQUEST, abRecord, sizeof abRecord);
  if (r != 0) return r;
  r = ReceiveTransfer();
  if (r != 0) return r;
  m_bTimeStampAnswered = true;
  // A reply that stored nothing (kind 8, or no data) has no first byte: 0,
  // never a byte of an earlier reply.
  if (m_nReplyKind != REPLY_KIND_DATA || m_nReplyLength == 0 || !m_pReplyData) return 0;
  return (*m_pReplyData)[0];
}
