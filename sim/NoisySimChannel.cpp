#include "sim/NoisySimChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>

ssize_t CNoisySimChannel::Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) {
  using CClock = std::chrono::steady_clock;
  if (nMax == 0) return 0;
  const CClock::time_point tDeadline = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
  // A read whose bytes were all lost goes on waiting for the rest of its time.
  while (m_abPending.empty()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(tDeadline - CClock::now()).count();
    uint8_t abIn[1024];
    ssize_t n = m_inner.Read(abIn, std::min(nMax, sizeof abIn), static_cast<int>(std::max<int64_t>(left, 0)));
    if (n <= 0) return n;
    m_noiseToTerminal.Apply(abIn, static_cast<size_t>(n), m_abPending);
    if (m_abPending.empty() && left <= 0) return 0;
  }
  const size_t nTaken = std::min(nMax, m_abPending.size());
  std::memcpy(pBuffer, m_abPending.data(), nTaken);
  m_abPending.erase(m_abPending.begin(), m_abPending.begin() + static_cast<std::ptrdiff_t>(nTaken));
  return static_cast<ssize_t>(nTaken);
}

bool CNoisySimChannel::Write(const uint8_t* pBytes, size_t nCount) {
  m_abScratch.clear();
  m_noiseToHost.Apply(pBytes, nCount, m_abScratch);
  // Every byte lost on the way: the line took them all the same.
  if (m_abScratch.empty()) return true;
  return m_inner.Write(m_abScratch.data(), m_abScratch.size());
}
