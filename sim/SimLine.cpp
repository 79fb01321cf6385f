/*
 * Moves bytes between the simulated terminal and its channel, with time limits, pacing and a stop
 * flag. A frame is read with ReadFirst and then ReadRest, both through ReadSome, which stamps
 * m_tLast and books the bytes with the receiving pacer. ReadRest measures its gaps from that
 * stamp, so it relies on a first byte having been read. SleepUntil holds frames back in both
 * directions until their wire time is over.
 */
#include "sim/SimLine.h"

#include <algorithm>
#include <thread>

namespace {
constexpr int SIM_DRAIN_QUIET_MS = 100;
constexpr int SIM_DRAIN_MAX_MS = 2000;
}  // namespace

CSimLine::EResult CSimLine::ReadSome(uint8_t* pDest, size_t nMax, CClock::time_point tDeadline, size_t& nGot) {
  nGot = 0;
  for (;;) {
    if (m_bStop.load()) return LINE_STOPPED;
    // Rounded up, so 0.4 ms left still gives a read of 1 ms. A deadline already reached returns
    // LINE_NOTHING without touching the channel.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(tDeadline - CClock::now()).count();
    if (left <= 0) return LINE_NOTHING;
    const int nSlice = static_cast<int>(std::min<int64_t>(left, SIM_POLL_SLICE_MS));
    ssize_t n = m_channel.Read(pDest, nMax, nSlice);
    if (n < 0) return m_bStop.load() ? LINE_STOPPED : LINE_CLOSED;
    if (n > 0) {
      nGot = static_cast<size_t>(n);
      m_tLast = CClock::now();
      m_pacerRx.Book(nGot, m_tLast);
      return LINE_OK;
    }
  }
}

CSimLine::EResult CSimLine::ReadFirst(uint8_t& nByte, int nTimeoutMs) {
  if (m_bHeld) {
    m_bHeld = false;
    nByte = m_nHeld;
    // The byte keeps its real arrival time, so the frame gap runs from then and not from this
    // second reading.
    m_tFirst = m_tLast = m_tHeld;
    return LINE_OK;
  }
  const CClock::time_point tDeadline =
      nTimeoutMs < 0 ? CClock::time_point::max() : CClock::now() + std::chrono::milliseconds(nTimeoutMs);
  size_t nGot = 0;
  EResult r = ReadSome(&nByte, 1, tDeadline, nGot);
  if (r == LINE_OK) m_tFirst = m_tLast;
  return r;
}

CSimLine::EResult CSimLine::ReadRest(uint8_t* pDest, size_t nCount, size_t& nGot) {
  nGot = 0;
  while (nGot < nCount) {
    size_t n = 0;
    // The deadline moves with each arrival: the gap limits the pause between bytes, not the length
    // of the whole frame.
    EResult r = ReadSome(pDest + nGot, nCount - nGot, m_tLast + std::chrono::milliseconds(m_nFrameGapMs), n);
    if (r == LINE_NOTHING) return LINE_INCOMPLETE;
    if (r != LINE_OK) return r;
    nGot += n;
  }
  // The frame is acted on only once its last byte would have crossed the line.
  return SleepUntil(m_pacerRx.Book(0, m_tLast));
}

// There is room for one byte, and m_tLast is taken as its arrival, so call this before anything
// further is read.
void CSimLine::Unread(uint8_t nByte) {
  m_bHeld = true;
  m_nHeld = nByte;
  m_tHeld = m_tLast;
}

CSimLine::EResult CSimLine::Write(const uint8_t* pBytes, size_t nCount) {
  // The host sees the frame whole when its last byte would have arrived.
  EResult r = SleepUntil(m_pacerTx.Book(nCount, CClock::now()));
  if (r != LINE_OK) return r;
  if (m_channel.Write(pBytes, nCount)) return LINE_OK;
  return m_bStop.load() ? LINE_STOPPED : LINE_CLOSED;
}

CSimLine::EResult CSimLine::Drain(std::vector<uint8_t>* pDrained, size_t nKeep) {
  if (pDrained) pDrained->clear();
  if (m_bHeld && pDrained && nKeep > 0) pDrained->push_back(m_nHeld);
  m_bHeld = false;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(SIM_DRAIN_MAX_MS);
  uint8_t abJunk[256];
  for (;;) {
    const CClock::time_point tQuiet = std::min(tEnd, CClock::now() + std::chrono::milliseconds(SIM_DRAIN_QUIET_MS));
    size_t nGot = 0;
    EResult r = ReadSome(abJunk, sizeof abJunk, tQuiet, nGot);
    if (r == LINE_NOTHING) return LINE_OK;
    if (r != LINE_OK) return r;
    if (pDrained) {
      // Adds only what still fits: with nKeep 300 and 256 bytes kept, a read of 100 adds 44. The
      // inner min keeps the unsigned subtraction from wrapping.
      pDrained->insert(pDrained->end(), abJunk, abJunk + std::min(nGot, nKeep - std::min(nKeep, pDrained->size())));
    }
    // A host that never pauses ends the drain here, also with LINE_OK, so success does not prove a
    // quiet line.
    if (CClock::now() >= tEnd) return LINE_OK;
  }
}

CSimLine::EResult CSimLine::SleepUntil(CClock::time_point t) {
  for (;;) {
    if (m_bStop.load()) return LINE_STOPPED;
    const CClock::time_point tNow = CClock::now();
    if (tNow >= t) return LINE_OK;
    // Sleeps in slices so that a stop request is noticed during a long wait.
    std::this_thread::sleep_for(std::min<CClock::duration>(t - tNow, std::chrono::milliseconds(SIM_POLL_SLICE_MS)));
  }
}
