/*
 * Answers a host's writes from a script, without threads or a clock. Bytes written add to
 * m_nUnclaimed, which pays for the steps in order; a step that comes due puts its pieces into
 * m_pending, and the host's own writes, reads and purges move them on to m_readable, where
 * ReadTimed takes them. Play resets everything, so FailWrite and SetOpen must come after it.
 */
#include "support/ScriptedChannel.h"

#include <algorithm>

#include "protocol/ResultCodes.h"

CReplyPiece AtOnce(std::vector<uint8_t> bytes) { return {std::move(bytes), ARRIVE_AT_ONCE}; }
CReplyPiece WhenAwaited(std::vector<uint8_t> bytes) { return {std::move(bytes), ARRIVE_WHEN_AWAITED}; }
CReplyPiece AfterTimeOut(std::vector<uint8_t> bytes) { return {std::move(bytes), ARRIVE_AFTER_TIMEOUT}; }
CReplyPiece AfterPurge(std::vector<uint8_t> bytes) { return {std::move(bytes), ARRIVE_AFTER_PURGE}; }

CScriptStep::CScriptStep(size_t nExpect, std::vector<uint8_t> reply) : m_nExpect(nExpect), m_bThenClosed(false) {
  if (!reply.empty()) m_pieces.push_back(AtOnce(std::move(reply)));
}

CScriptStep::CScriptStep(size_t nExpect, std::vector<CReplyPiece> pieces, bool bThenClosed)
    : m_nExpect(nExpect), m_pieces(std::move(pieces)), m_bThenClosed(bThenClosed) {}

void CScriptedChannel::Play(std::vector<CScriptStep> script) {
  *this = CScriptedChannel();
  m_script = std::move(script);
  // A first step that expects 0 bytes is due before any write.
  PlayDueSteps();
}

void CScriptedChannel::FailWrite(size_t nIndex, int32_t nError) {
  m_nFailingWrite = nIndex;
  m_nFailError = nError;
}

int32_t CScriptedChannel::Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) {
  const size_t nBytes = nCount > 0 ? static_cast<size_t>(nCount) : 0;
  m_frames.emplace_back(pBytes, pBytes + nBytes);
  m_purgesBeforeWrites.push_back(m_nPurgesSinceWrite);
  m_nPurgesSinceWrite = 0;
  *pError = !m_bOpen ? ERR_PORT_CLOSED : m_frames.size() - 1 == m_nFailingWrite ? m_nFailError : 0;
  if (*pError != 0) return 0;
  // A failed write is recorded above but does not get here, so it brings no step closer.
  m_nUnclaimed += nBytes;
  PlayDueSteps();
  return static_cast<int32_t>(nBytes);
}

int CScriptedChannel::ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t nTimeoutMs) {
  if (!m_bOpen) return ERR_READ_TIMEOUT;
  if (m_readable.empty()) Arrive(ARRIVE_WHEN_AWAITED);
  if (m_readable.empty()) {
    m_timeOuts.push_back(nTimeoutMs);
    *pCount = 0;
    // The piece comes only after this read has found nothing, so the next read is the first to get
    // it.
    Arrive(ARRIVE_AFTER_TIMEOUT);
    return ERR_READ_TIMEOUT;
  }
  const size_t n = std::min<size_t>(nMax, m_readable.size());
  std::copy_n(m_readable.begin(), n, pDest);
  m_readable.erase(m_readable.begin(), m_readable.begin() + static_cast<std::ptrdiff_t>(n));
  *pCount = static_cast<int32_t>(n);
  CloseIfGone();
  return 0;
}

void CScriptedChannel::Purge() {
  ++m_nPurges;
  ++m_nPurgesSinceWrite;
  // Drops only what was readable; pieces still pending survive the purge.
  m_readable.clear();
  Arrive(ARRIVE_AFTER_PURGE);
}

void CScriptedChannel::PlayDueSteps() {
  // One write can pay for several steps: 10 bytes against steps of 3 and 5 make both due and leave
  // 2 unclaimed.
  while (m_nNextStep < m_script.size() && m_nUnclaimed >= m_script[m_nNextStep].m_nExpect) {
    const CScriptStep& step = m_script[m_nNextStep++];
    m_nUnclaimed -= step.m_nExpect;
    m_pending.insert(m_pending.end(), step.m_pieces.begin(), step.m_pieces.end());
    m_bGoing = m_bGoing || step.m_bThenClosed;
  }
  Arrive(ARRIVE_AT_ONCE);
  CloseIfGone();
}

void CScriptedChannel::Arrive(EArrival eEvent) {
  auto Take = [this] {
    m_readable.insert(m_readable.end(), m_pending.front().m_abBytes.begin(), m_pending.front().m_abBytes.end());
    m_pending.pop_front();
  };
  // Only the front piece is looked at, so a late piece holds back those behind it, even ones
  // marked to arrive at once, and the order is kept.
  if (!m_pending.empty() && m_pending.front().m_eArrival == eEvent) Take();
  while (!m_pending.empty() && m_pending.front().m_eArrival == ARRIVE_AT_ONCE) Take();
}

void CScriptedChannel::CloseIfGone() {
  if (m_bGoing && m_pending.empty() && m_readable.empty()) m_bOpen = false;
}
