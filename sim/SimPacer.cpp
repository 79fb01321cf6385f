/*
 * Each booking starts at tReady or at the end of the one before, whichever is later.
 */
#include "sim/SimPacer.h"

#include <algorithm>

CSimPacer::CClock::time_point CSimPacer::Book(size_t nCount, CClock::time_point tReady) {
  if (m_nBaud == 0) return tReady;
  const int64_t nBitTimes = static_cast<int64_t>(nCount) * 10;
  // At 9600 baud, 960 bytes make 9600 bit times, one second.
  const auto wire = std::chrono::nanoseconds(nBitTimes * 1'000'000'000 / m_nBaud);
  m_tEnd = std::max(m_tEnd, tReady) + std::chrono::duration_cast<CClock::duration>(wire);
  return m_tEnd;
}
