/*
 * Plays the sending side: a header, then one block at a time, each repeated until the host accepts
 * it or an end condition is met. Every answer is compared with both legal ones, so that a wrong
 * decision by the host is told apart from a malformed answer. A wrong decision is recorded and
 * then followed, which keeps both sides at the same block.
 */
#include <algorithm>
#include <cstdio>

#include "sim/SimFrames.h"
#include "sim/TerminalSim.h"

// The terminal's reply transfer after a time-stamp request: its HeaderFrame,
// then its DataBlocks, each answer of the host compared byte for byte with
// the one the host must write.

void CTerminalSim::SendReply() {
  const int nKind = m_config.m_nReplyKind;
  const uint32_t nLength = m_config.m_nReplyLength;
  // The host keeps a reply of kind 4, checks one of kind 8 and keeps nothing,
  // and answers the first block of any other kind with status 1 and ends.
  const bool bKindTaken = nKind == REPLY_KIND_DATA || nKind == REPLY_KIND_DISCARD;
  std::vector<uint8_t> abData(nLength);
  for (uint32_t i = 0; i < nLength; ++i) abData[i] = SimReplyByte(i);

  if (!Send(SimHeaderFrame(static_cast<uint8_t>(nKind), nLength), "reply header")) return;
  EFrame frame = ReadAnswer(HEADER_REPLY_SIZE, "answer to the reply header");
  if (frame != FRAME_ANSWER) {
    // A broken answer has already been recorded as a deviation by ReadAnswer; only its leftovers
    // need clearing.
    if (frame == FRAME_BROKEN) m_line.Drain();
    return;
  }
  const std::vector<uint8_t> abAccept = SimHostHeaderReply(nKind);
  if (!std::equal(abAccept.begin(), abAccept.end(), m_abFrame)) {
    Deviation("reply header answered with " + SimHex(m_abFrame, HEADER_REPLY_SIZE) + ", not " + SimHex(abAccept));
    m_line.Drain();
    return;
  }

  uint32_t nOffset = 0;
  uint32_t nIndex = 0;
  int nFailures = 0;
  bool bCorruptDone = false;
  for (;;) {
    // With length 0 one empty block is sent, and its acceptance completes the reply.
    const uint32_t nPayload = std::min(nLength - nOffset, BLOCK_PAYLOAD_MAX);
    const std::string strBlock = "reply block " + std::to_string(nIndex);
    std::vector<uint8_t> abBlock = SimDataBlock(nIndex, abData.data() + nOffset, nPayload);
    // Only the first sending is spoiled; the repeat goes out sound.
    const bool bCorrupt = static_cast<int64_t>(nIndex) == m_config.m_faults.m_nCorruptReplyBlock && !bCorruptDone;
    if (bCorrupt) {
      bCorruptDone = true;
      // Changes one bit in the second last byte, part of the checksum, so payload and index stay
      // right.
      abBlock[abBlock.size() - 2] ^= 0x01;
    }
    if (!Send(abBlock, bCorrupt ? strBlock + ", wrong checksum" : strBlock)) return;
    ++m_pResult->m_nReplyBlocksSent;

    // Status 1 is the right answer to a spoiled block and to any block of a kind the host does not
    // take.
    const int nExpected = bCorrupt || !bKindTaken ? 1 : 0;
    frame = ReadAnswer(BLOCK_ACK_SIZE, "answer to " + strBlock);
    if (frame != FRAME_ANSWER) {
      if (frame == FRAME_BROKEN) m_line.Drain();
      return;
    }
    const std::vector<uint8_t> abRight = SimHostBlockAck(nKind, nExpected);
    const std::vector<uint8_t> abOther = SimHostBlockAck(nKind, 1 - nExpected);
    int nAnswer = nExpected;
    if (std::equal(abOther.begin(), abOther.end(), m_abFrame)) {
      nAnswer = 1 - nExpected;
      if (bCorrupt) {
        Deviation("the host accepted " + strBlock + ", whose checksum was wrong");
      } else if (!bKindTaken) {
        Deviation("the host accepted " + strBlock + " of reply kind " + std::to_string(nKind));
      } else {
        Deviation("the host refused " + strBlock + ", which was sound");
      }
    } else if (!std::equal(abRight.begin(), abRight.end(), m_abFrame)) {
      Deviation(strBlock + " answered with " + SimHex(m_abFrame, BLOCK_ACK_SIZE) + ", not " + SimHex(abRight));
      m_line.Drain();
      return;
    }
    // Follows the answer given, not the one expected: a spoiled block that the host accepted is
    // not sent again.
    if (nAnswer == 0) {
      nOffset += nPayload;
      ++nIndex;
      nFailures = 0;
      if (nOffset == nLength) {
        m_pResult->m_bReplyAccepted = true;
        return;
      }
      continue;
    }
    // For such a kind the refusal is the proper end. A spoiled block is sent again first, whatever
    // the kind.
    if (!bKindTaken && !bCorrupt) {
      Trace("the host refused reply kind " + std::to_string(nKind));
      return;
    }
    // Counts refusals in a row for one block; an acceptance sets the count back to 0.
    if (++nFailures >= SIM_HOST_FAILURES_MAX) {
      Trace("the host gave up on " + strBlock);
      return;
    }
  }
}
