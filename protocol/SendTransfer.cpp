/*
 * Sends a command and its data to the terminal and records the outcome in m_report. SendCommand
 * resets the report, lets ExchangeHeader announce code and length, and calls SendBlocks only when
 * the header result is 0. SendBlocks is a state machine that builds a block, writes it, gathers
 * the six-byte answer and judges it, then moves on, writes again or just reads again. Results mix
 * terminal statuses, which fit in a byte, with the larger ERR codes and the channel's own errors.
 */
#include <cstring>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"

namespace {
constexpr int MAX_FAILURES = 5;

// For these codes a malformed answer leads to another read, not to another write of the block.
bool ReadsAgainOnBadAnswer(int nCode) { return nCode == 8 || nCode == 10 || nCode == 11 || nCode == 12; }
}  // namespace

int CTerminalProtocol::DownloadData(const uint8_t* pData, uint32_t nLength) {
  int r = SendCommand(CMD_FIRMWARE, pData, nLength);
  // Folds terminal statuses 1 to 9 into one code: 5 becomes ERR_TERMINAL, while ERR_RETRIES or a
  // status of 12 passes unchanged.
  return r >= 1 && r <= 9 ? ERR_TERMINAL : r;
}

int CTerminalProtocol::SendCommand(int nCode, const uint8_t* pData, uint32_t nLength) {
  m_report = CTransferReport{};
  m_report.m_nCode = nCode;
  m_report.m_nLength = nLength;
  m_pObserver->OnTransferStart(nCode, nLength);
  int r = ExchangeHeader(nCode, nLength);
  if (r == 0) return SendBlocks(nCode, pData, nLength);
  if (r == 2) return ERR_HEADER_RESULT_2;
  if (r == 3) return ERR_HEADER_RESULT_3;
  return r;
}

int CTerminalProtocol::ExchangeHeader(int nCode, uint32_t nLength) {
  if (!m_channel.IsOpen()) return ERR_PORT_CLOSED;
  // Drops leftover input that would otherwise be read as the start of the HeaderReply.
  m_channel.Purge();
  uint8_t abFrame[HEADER_FRAME_SIZE] = {FRAME_ESC, FRAME_STX, 1, 0, static_cast<uint8_t>(nCode)};
  StoreLe32(abFrame + 5, nLength);
  abFrame[9] = FRAME_STX;
  abFrame[10] = FRAME_ESC;
  StoreLe16(abFrame + 11, Sum16(abFrame, 11));
  int32_t nError = 0;
  m_channel.Write(HEADER_FRAME_SIZE, abFrame, &nError);
  if (nError != 0) {
    m_report.m_eEnd = CTransferReport::END_CHANNEL;
    return nError;
  }

  uint8_t abReply[HEADER_REPLY_SIZE_CODE9] = {};
  int r = ReadExactly(abReply, nCode == 9 ? HEADER_REPLY_SIZE_CODE9 : HEADER_REPLY_SIZE);
  if (r != 0) {
    m_report.m_eEnd = m_channel.IsOpen() ? CTransferReport::END_HEADER_SILENT : CTransferReport::END_CHANNEL;
    // The header is written once and never repeated, so the first silence is already the limit.
    if (m_report.m_eEnd == CTransferReport::END_HEADER_SILENT) m_pObserver->OnAnswerMissed(1, 1);
    return r;
  }
  // Recorded before the check, so that the report shows these bytes even for a malformed reply.
  m_report.m_nHeaderStatus = abReply[2];
  m_report.m_nHeaderResult = abReply[3];
  r = CheckReply(0, nCode, abReply);
  if (r != 0)
    m_report.m_eEnd = r == ERR_BAD_FRAME ? CTransferReport::END_HEADER_MALFORMED : CTransferReport::END_HEADER_REFUSED;
  return r;
}

int CTerminalProtocol::SendBlocks(int nCode, const uint8_t* pData, uint32_t nLength) {
  if (!m_channel.IsOpen()) {
    m_report.m_eEnd = CTransferReport::END_CHANNEL;
    return ERR_PORT_CLOSED;
  }

  enum EState { STATE_BUILD, STATE_SEND, STATE_AWAIT, STATE_AWAIT_REST, STATE_JUDGE };
  uint8_t abFrame[DATA_BLOCK_MAX] = {FRAME_STX};
  uint8_t abAnswer[BLOCK_ACK_SIZE];
  uint32_t nOffset = 0;
  uint32_t nIndex = 0;
  uint32_t nRemaining = nLength;
  uint32_t n = 0;
  uint32_t nReceived = 0;
  int nFailures = 0;
  int nTries = 0;  // writes and read-agains of the current block
  bool bWritten = false;  // the current block was written before
  EState eState = STATE_BUILD;
  // How the transfer ends, for the report.
  auto end = [this, &nIndex](CTransferReport::EEnd eEnd, int r) {
    m_report.m_eEnd = eEnd;
    m_report.m_nFailedBlock = nIndex;
    return r;
  };

  for (;;) {
    switch (eState) {
      case STATE_BUILD:
        // A length of 2500 is cut into 1024, 1024 and 452 bytes. For the last, the closing STX
        // goes to index 457 and the checksum to 458, which makes a frame of 460.
        n = nRemaining < BLOCK_PAYLOAD_MAX ? nRemaining : BLOCK_PAYLOAD_MAX;
        StoreLe32(abFrame + 1, nIndex);
        // With length 0 nothing is copied, so pData may then be null.
        if (n > 0) std::memcpy(abFrame + 5, pData + nOffset, n);
        abFrame[5 + n] = FRAME_STX;
        StoreLe16(abFrame + 6 + n, Sum16(abFrame, n + 6));
        [[fallthrough]];
      case STATE_SEND: {
        m_pObserver->OnBlockWritten(bWritten);
        if (bWritten) ++m_report.m_nResends;
        bWritten = true;
        // A late answer to an earlier write must not be taken for the answer to this one.
        m_channel.Purge();
        ++nTries;
        int32_t nError = 0;
        m_channel.Write(static_cast<int32_t>(n + DATA_BLOCK_OVERHEAD), abFrame, &nError);
        if (nError != 0) return end(CTransferReport::END_CHANNEL, nError);
      }
        [[fallthrough]];
      case STATE_AWAIT:
        // Starts a fresh answer. STATE_AWAIT_REST enters below this point, so the bytes already
        // gathered stay.
        std::memset(abAnswer, 0, sizeof abAnswer);
        nReceived = 0;
        [[fallthrough]];
      case STATE_AWAIT_REST: {
        int32_t nCount = 0;
        if (m_channel.ReadTimed(abAnswer + nReceived, BLOCK_ACK_SIZE - nReceived, &nCount, m_nReadTimeoutMs) != 0) {
          ++nFailures;
          ++m_report.m_nTimeouts;
          if (m_channel.IsOpen()) m_pObserver->OnAnswerMissed(nFailures, MAX_FAILURES);
          // A partly received answer is given up here: the block is written again and the answer
          // starts from zero.
          eState = STATE_SEND;
        } else {
          nReceived += static_cast<uint32_t>(nCount);
          // Bytes of any kind clear the failure count. A terminal that answers 1 each time raises
          // it to 1 and clears it with its next answer, so only nTries ends that exchange.
          nFailures = 0;
          m_report.m_nTimeouts = 0;
          eState = nReceived == BLOCK_ACK_SIZE ? STATE_JUDGE : STATE_AWAIT_REST;
        }
        break;
      }
      case STATE_JUDGE: {
        int r = CheckReply(1, nCode, abAnswer);
        if (r != ERR_BAD_FRAME) m_report.m_nLastStatus = r;
        if (r == 0) {
          nRemaining -= n;
          // The offset and index move only on acceptance; until then a resend uses the frame still
          // in abFrame.
          nOffset += n;
          ++nIndex;
          nFailures = 0;
          nTries = 0;
          bWritten = false;
          m_report.m_nBlocksAccepted = nIndex;
          m_report.m_nLastStatus = -1;
          m_pObserver->OnBlockAccepted(nOffset);
          // Also the answer to the empty block of a transfer of length 0 is judged before success.
          if (nRemaining == 0) {
            m_report.m_eEnd = CTransferReport::END_DONE;
            return 0;
          }
          eState = STATE_BUILD;
        } else if (r == 1 && nCode != 11) {
          ++nFailures;
          eState = STATE_SEND;
        } else if (r == ERR_BAD_FRAME && ReadsAgainOnBadAnswer(nCode)) {
          if (nCode == CMD_FIRMWARE && !m_channel.IsOpen()) return end(CTransferReport::END_CHANNEL, ERR_PORT_CLOSED);
          m_channel.Purge();
          ++nFailures;
          // No write happens on this path, so the try is counted here to keep the loop bounded.
          ++nTries;
          eState = STATE_AWAIT;
        } else if (r == ERR_BAD_FRAME) {
          ++nFailures;
          eState = STATE_SEND;
        } else {
          return end(CTransferReport::END_BLOCK, r);
        }
        break;
      }
    }
    // The loop test.
    if (nFailures >= MAX_FAILURES || nTries >= BLOCK_TRIES_MAX) {
      return end(m_channel.IsOpen() ? CTransferReport::END_BLOCK : CTransferReport::END_CHANNEL, ERR_RETRIES);
    }
  }
}
