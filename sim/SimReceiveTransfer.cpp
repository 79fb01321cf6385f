/*
 * Takes in one transfer of the host, block by block, and plays the configured faults on the way.
 * ReceiveTransfer answers the header, then loops over frames; AnswerBlock and HostReadFailed
 * record in a CBlockState what the host has been told or has missed, and later frames are judged
 * by that: a block sent again is a deviation only if nothing gave cause for it. The state is reset
 * with each accepted block. A transfer that does not complete returns its kind of end, with the
 * wording, where there is one, in m_strTransferEnd.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/SimFrames.h"
#include "sim/TerminalSim.h"

// The terminal's side of a sending transfer of the host: the HeaderReply, then
// every DataBlock read, checked and answered, with the faults asked for.

namespace {
// Reserve at most this much before the data has arrived: the length comes
// from the host and may be anything.
constexpr uint32_t SIM_RESERVE_MAX = 4u << 20;

std::string BlockName(int nCode, uint32_t nIndex) {
  return std::string(nCode == CMD_REQUEST ? "request" : "firmware") + " block " + std::to_string(nIndex);
}

// Codes whose sender, on an answer that fails its check, reads the answer
// again; for every other code it sends the block again.
bool ReadsAgainOnBadAnswer(int nCode) { return nCode == 8 || nCode == 10 || nCode == 11 || nCode == 12; }
}  // namespace

// Tells whether a frame that failed its checks is really the longer block before, of which only
// the first part was read. It joins the frame and the drained bytes and checks the whole as a
// block of nPayload bytes with index nIndex - 1.
bool CTerminalSim::IsBlockBefore(uint32_t nIndex, uint32_t nPayload, const std::vector<uint8_t>& abDrained) const {
  std::vector<uint8_t> abWhole(m_abFrame, m_abFrame + m_nFrameSize);
  abWhole.insert(abWhole.end(), abDrained.begin(), abDrained.end());
  const size_t nSize = nPayload + DATA_BLOCK_OVERHEAD;
  // The size is compared before any byte is looked at, so the indexes below stay inside abWhole.
  return nIndex > 0 && abWhole.size() == nSize && abWhole[0] == FRAME_STX && abWhole[nSize - 3] == FRAME_STX &&
         LoadLe16(&abWhole[nSize - 2]) == Sum16(abWhole.data(), nSize - 2) && LoadLe32(&abWhole[1]) == nIndex - 1;
}

// Sends the answer and notes what it allows the host to do next. False means that the line is
// gone; status 1 still yields true, so the caller must go on to read the block again.
bool CTerminalSim::AnswerBlock(int nCode, uint8_t nStatus, uint32_t nLength, CBlockState& block) {
  const char* pszWhat = nStatus == 0   ? "block ack"
                        : nStatus == 1 ? "block ack, send again"
                                       : "block ack, ends the transfer";
  if (!Send(SimBlockAck(static_cast<uint8_t>(nCode), nStatus), pszWhat)) return false;
  if (nStatus == 1) {
    block.m_bResendDue = true;
    ++block.m_nRefusals;
    // Set, not added: the refusal starts a new run of failures, so that with a limit of five, four
    // unanswered copies after it end the transfer.
    block.m_nHostFailures = 1;
    // The host's own bound on answers that never accept a block lies beyond
    // five; the empty block of a transfer of length 0 needs no accepting answer.
    if (block.m_nRefusals >= SIM_HOST_FAILURES_MAX || nLength == 0) block.m_bHostMayStop = true;
  }
  return true;
}

// Records that the host got no whole answer and must wait out its time-out before it sends the
// block again. ExpectQuiet arms that check and the next ReadFrame carries it out. True means that
// the run of failures has reached the limit and the transfer is over.
bool CTerminalSim::HostReadFailed(CBlockState& block, uint32_t nLength, CClock::time_point tFrom,
                                  const std::string& strBlock) {
  block.m_bResendDue = true;
  if (nLength == 0) block.m_bHostMayStop = true;
  ExpectQuiet(tFrom, strBlock + " sent again");
  if (++block.m_nHostFailures < SIM_HOST_FAILURES_MAX) return false;
  m_strTransferEnd = "the host gave up on " + strBlock + " after five failed reads";
  m_pResult->m_bAnswerWithheld = true;
  return true;
}

// Each pass of the loop handles one frame, not one block. Only the end of the loop moves on to the
// next index; every continue reads again for the block due or its repeat. abData holds the
// payloads accepted so far, whatever the outcome.
CTerminalSim::ETransfer CTerminalSim::ReceiveTransfer(int nCode, uint32_t nLength, std::vector<uint8_t>& abData) {
  const CSimFaults& faults = m_config.m_faults;
  const bool bTarget = nCode == faults.m_nTargetCode;
  char sz[160];

  uint8_t nStatus = static_cast<uint8_t>(nCode);
  uint8_t nResult = 0;
  // Faults apply to the one command code they name; a transfer with another code runs undisturbed.
  if (bTarget) {
    if (faults.m_bRefuseHeader) nStatus = 0;
    nResult = static_cast<uint8_t>(faults.m_nHeaderResult);
  }
  if (!Send(SimHeaderReply(nStatus, nResult), "header reply")) return TRANSFER_CLOSED;
  if (nStatus == 0) {
    m_strTransferEnd = "the terminal refused the header";
    return TRANSFER_FAILED;
  }
  if (nResult != 0) {
    m_strTransferEnd = "the terminal answered the header with result " + std::to_string(nResult);
    return TRANSFER_FAILED;
  }

  abData.clear();
  abData.reserve(std::min(nLength, SIM_RESERVE_MAX));
  uint32_t nRemaining = nLength;
  uint32_t nIndex = 0;
  bool bAcceptedBefore = false;
  uint32_t nPreviousPayload = 0;
  CBlockState block;
  for (;;) {
    // The last block carries what is left. A transfer of length 0 still has one block, with an
    // empty payload, since nRemaining is tested only after a block has been accepted.
    const uint32_t nPayload = std::min(nRemaining, BLOCK_PAYLOAD_MAX);
    const std::string strBlock = BlockName(nCode, nIndex);
    switch (ReadFrame(nPayload + DATA_BLOCK_OVERHEAD, strBlock, m_config.m_nIdleTimeoutMs)) {
      case FRAME_CLOSED:
        return TRANSFER_CLOSED;
      case FRAME_NONE:
        // Silence is a deviation only while the host has no reason to stop. After enough refusals
        // it may give up, and the transfer counts as failed, not as idle.
        if (block.m_bHostMayStop) {
          m_strTransferEnd = "the host gave up on " + strBlock;
          return TRANSFER_FAILED;
        }
        std::snprintf(sz, sizeof sz, "no %s within %d ms: the host left the transfer unfinished", strBlock.c_str(),
                      m_config.m_nIdleTimeoutMs);
        Deviation(sz);
        m_strTransferEnd = "the host fell silent before " + strBlock;
        return TRANSFER_IDLE;
      case FRAME_HEADER:
        if (!block.m_bHostMayStop) Deviation("a header came where " + strBlock + " was due");
        m_strTransferEnd = "the host left the transfer at " + strBlock;
        return TRANSFER_HEADER;
      case FRAME_BROKEN:
        // The first frame for a block is no resend, even if it is broken; each one after it is. A
        // broken frame is not counted in m_nBlocksReceived.
        if (block.m_nFrames++ > 0) ++m_pResult->m_nResends;
        // The rest must be off the line before the answer goes out, or it would be read as the
        // start of the next frame.
        if (m_line.Drain() != CSimLine::LINE_OK) return TRANSFER_CLOSED;
        if (!AnswerBlock(nCode, 1, nLength, block)) return TRANSFER_CLOSED;
        continue;
      case FRAME_BLOCK:
      case FRAME_ANSWER:
        break;
    }
    ++m_pResult->m_nBlocksReceived;

    const size_t nSize = nPayload + DATA_BLOCK_OVERHEAD;
    // Collects every fault of the frame, so that one deviation names them all.
    std::string strBad;
    if (m_abFrame[0] != FRAME_STX) strBad += "; opens with " + SimHex(m_abFrame, 1) + ", not 02";
    if (m_abFrame[nSize - 3] != FRAME_STX) {
      strBad += "; byte " + std::to_string(nSize - 3) + " is " + SimHex(m_abFrame + nSize - 3, 1) + ", not 02";
    }
    const uint16_t nSum = Sum16(m_abFrame, nSize - 2);
    if (LoadLe16(m_abFrame + nSize - 2) != nSum) {
      std::snprintf(sz, sizeof sz, "; checksum %04X, not %04X", LoadLe16(m_abFrame + nSize - 2), nSum);
      strBad += sz;
    }
    std::vector<uint8_t> abDrained;
    // The drained bytes are kept because IsBlockBefore needs them to complete a longer block.
    if (!strBad.empty() && m_line.Drain(&abDrained, DATA_BLOCK_MAX) != CSimLine::LINE_OK) return TRANSFER_CLOSED;
    // With block 3 due, a sound frame with index 2 is the block before. bAcceptedBefore rules this
    // out at block 0, where a received index of FFFFFFFF plus 1 would wrap to 0 and match.
    const uint32_t nGotIndex = LoadLe32(m_abFrame + 1);
    // The block before, sent again: when it was longer than the one due, the
    // bytes read are only its start and the drain took the rest.
    const bool bBlockBefore = bAcceptedBefore && (strBad.empty() ? nGotIndex + 1 == nIndex
                                                                 : IsBlockBefore(nIndex, nPreviousPayload, abDrained));
    if (bBlockBefore) {
      // Acknowledged again, so that the host can go on; the data is kept once.
      ++m_pResult->m_nResends;
      Deviation(BlockName(nCode, nIndex - 1) + " sent again after the terminal had accepted it");
      if (!Send(SimBlockAck(static_cast<uint8_t>(nCode), 0), "block ack, again")) return TRANSFER_CLOSED;
      // The state of the block due stays untouched, so this frame does not count as an attempt at
      // it.
      continue;
    }
    if (block.m_nFrames++ > 0) ++m_pResult->m_nResends;
    if (!strBad.empty()) {
      Deviation(strBlock + " " + SimHex(m_abFrame, nSize) + strBad);
      if (!AnswerBlock(nCode, 1, nLength, block)) return TRANSFER_CLOSED;
      continue;
    }
    const uint8_t* pPayload = m_abFrame + 5;
    if (nGotIndex != nIndex) {
      std::snprintf(sz, sizeof sz, "%s carries block index %u", strBlock.c_str(), nGotIndex);
      Deviation(sz);
      if (!AnswerBlock(nCode, 1, nLength, block)) return TRANSFER_CLOSED;
      continue;
    }
    // m_nSends counts only copies that passed all checks. A first sound copy after refused ones is
    // therefore taken as the reference, and later copies must match it byte for byte.
    if (block.m_nSends > 0) {
      if (!block.m_bResendDue) Deviation(strBlock + " sent again though the terminal had not asked for it");
      if (!std::equal(block.m_abFirst.begin(), block.m_abFirst.end(), pPayload)) {
        Deviation(strBlock + " sent again with a different payload");
      }
    } else {
      block.m_abFirst.assign(pPayload, pPayload + nPayload);
    }
    ++block.m_nSends;
    // One request covers one repeat; a further copy needs a new cause.
    block.m_bResendDue = false;

    // Compared as int64_t so that a negative fault block matches no index; as uint32_t, -1 would
    // match FFFFFFFF.
    const auto IsBlock = [&](int nBlock) { return bTarget && static_cast<int64_t>(nIndex) == nBlock; };
    if (IsBlock(faults.m_nHangUpBlock)) {
      Trace("fault: hang-up after " + strBlock);
      m_pResult->m_bHungUp = true;
      m_strTransferEnd = "the terminal hung up after " + strBlock;
      return TRANSFER_HUNG_UP;
    }
    // With m_nSilentTries 2, the first two sound copies get no answer and the third goes on to the
    // checks below.
    if (IsBlock(faults.m_nSilentBlock) && block.m_nSilenced < faults.m_nSilentTries) {
      ++block.m_nSilenced;
      Trace("fault: no answer to " + strBlock);
      if (HostReadFailed(block, nLength, m_line.LastByteTime(), strBlock)) return TRANSFER_FAILED;
      continue;
    }
    if (IsBlock(faults.m_nPartialAckBlock) && !block.m_bPartialDone) {
      block.m_bPartialDone = true;
      std::vector<uint8_t> abAck = SimBlockAck(static_cast<uint8_t>(nCode), 0);
      // At least one byte is always missing, so the answer can never pass as whole; 0 bytes means
      // plain silence.
      const int nKept = std::clamp(faults.m_nPartialAckBytes, 0, static_cast<int>(BLOCK_ACK_SIZE) - 1);
      abAck.resize(static_cast<size_t>(nKept));
      if (!abAck.empty()) {
        if (!Send(abAck, "block ack, cut short")) return TRANSFER_CLOSED;
        block.m_nHostFailures = 0;  // the host's read got bytes; its next one fails
      }
      // The wait is counted from now, since the part of the answer went out after the host's last
      // byte.
      if (HostReadFailed(block, nLength, CClock::now(), strBlock)) return TRANSFER_FAILED;
      continue;
    }
    if (IsBlock(faults.m_nWrongCodeBlock) && !block.m_bWrongCodeDone) {
      block.m_bWrongCodeDone = true;
      const std::vector<uint8_t> abWrong = SimBlockAck(static_cast<uint8_t>(nCode + 1), 0);
      if (!Send(abWrong, "block ack, wrong command code")) return TRANSFER_CLOSED;
      if (!ReadsAgainOnBadAnswer(nCode)) {
        // The host sends the block again at once.
        block.m_bResendDue = true;
        block.m_nHostFailures = 1;
        // No quiet is expected here, as the host has an answer in hand and need not wait for its
        // time-out.
        continue;
      }
      // The host reads the answer again: it must stay quiet until the right one comes.
      uint8_t nByte = 0;
      CSimLine::EResult r = m_line.ReadFirst(nByte, m_config.m_nWrongCodeFollowUpMs);
      if (r == CSimLine::LINE_OK) {
        // Put back so that the next ReadFrame finds the frame from its first byte. The resend is
        // marked as due, so the same act is not reported twice.
        m_line.Unread(nByte);
        Deviation(strBlock + ": the host wrote again after an answer with the wrong command code" +
                  " instead of reading the answer again");
        block.m_bResendDue = true;
        continue;
      }
      if (r != CSimLine::LINE_NOTHING) {
        Closed(r);
        return TRANSFER_CLOSED;
      }
    }
    // A wrong answer that the host met with silence also leads here, and the right one follows.
    uint8_t nAck = 0;
    if (IsBlock(faults.m_nAckStatusBlock) && (faults.m_bAckStatusAlways || !block.m_bAckStatusDone)) {
      block.m_bAckStatusDone = true;
      nAck = static_cast<uint8_t>(faults.m_nAckStatus);
    }
    if (!AnswerBlock(nCode, nAck, nLength, block)) return TRANSFER_CLOSED;
    if (nAck == 1) continue;
    if (nAck != 0) {
      m_strTransferEnd = "the terminal ended the transfer with status " + std::to_string(nAck) + " on " + strBlock;
      return TRANSFER_FAILED;
    }
    // Stored only after status 0 has been sent. pPayload points into m_abFrame, which the next
    // read overwrites, so the copy must be made now.
    abData.insert(abData.end(), pPayload, pPayload + nPayload);
    nPreviousPayload = nPayload;
    nRemaining -= nPayload;
    ++nIndex;
    bAcceptedBefore = true;
    // Counters and once-only fault marks belong to a single block and start afresh for the next.
    block = CBlockState{};
    if (nRemaining == 0) return TRANSFER_DONE;
  }
}
