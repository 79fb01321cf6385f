#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

// Wire time of bytes that move one way over an 8N1 line: each byte takes ten
// bit times, and no byte starts before the one in front of it has ended.
class CSimPacer {
 public:
  using CClock = std::chrono::steady_clock;

  // nBaud 0 paces nothing.
  explicit CSimPacer(uint32_t nBaud) : m_nBaud(nBaud) {}

  bool IsActive() const { return m_nBaud != 0; }
  // Books nCount bytes that are ready to move at tReady; yields the moment the
  // last of them has crossed the line (tReady itself when nothing is paced).
  CClock::time_point Book(size_t nCount, CClock::time_point tReady);

 private:
  uint32_t m_nBaud;
  CClock::time_point m_tEnd{};
};
