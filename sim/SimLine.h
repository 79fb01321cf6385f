#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/SimChannel.h"
#include "sim/SimPacer.h"

// The simulated terminal's reads and writes of whole frames over its channel:
// bounded waits that watch the stop request, and the wire pacing of both
// directions.
class CSimLine {
 public:
  using CClock = std::chrono::steady_clock;
  enum EResult { LINE_OK, LINE_NOTHING, LINE_INCOMPLETE, LINE_CLOSED, LINE_STOPPED };

  // Longest single wait, so that a stop request is seen within this time.
  static constexpr int SIM_POLL_SLICE_MS = 100;

  CSimLine(CSimChannel& channel, uint32_t nBaud, int nFrameGapMs, const std::atomic<bool>& bStop)
      : m_channel(channel), m_pacerRx(nBaud), m_pacerTx(nBaud), m_nFrameGapMs(nFrameGapMs), m_bStop(bStop) {}

  // Waits up to nTimeoutMs (-1: until stopped) for the first byte of a frame.
  EResult ReadFirst(uint8_t& nByte, int nTimeoutMs);
  // Reads exactly nCount further bytes of the frame, each within the frame gap
  // of the one before, then waits until they have crossed the paced line.
  // nGot tells how many arrived (all of them unless LINE_INCOMPLETE).
  EResult ReadRest(uint8_t* pDest, size_t nCount, size_t& nGot);
  // Gives the byte back: the next ReadFirst yields it.
  void Unread(uint8_t nByte);
  // Writes the frame in one call of the channel once its wire time is over.
  EResult Write(const uint8_t* pBytes, size_t nCount);
  // Throws input away until the line has been quiet for a moment (bounded),
  // keeping up to nKeep of the bytes in pDrained when it is given.
  EResult Drain(std::vector<uint8_t>* pDrained = nullptr, size_t nKeep = 0);

  // When the first byte of the last frame arrived, and its last byte.
  CClock::time_point FirstByteTime() const { return m_tFirst; }
  CClock::time_point LastByteTime() const { return m_tLast; }

 private:
  // One read of at most a poll slice, ending by tDeadline.
  EResult ReadSome(uint8_t* pDest, size_t nMax, CClock::time_point tDeadline, size_t& nGot);
  EResult SleepUntil(CClock::time_point t);

  CSimChannel& m_channel;
  CSimPacer m_pacerRx;
  CSimPacer m_pacerTx;
  int m_nFrameGapMs;
  const std::atomic<bool>& m_bStop;
  bool m_bHeld = false;
  uint8_t m_nHeld = 0;
  CClock::time_point m_tHeld{};
  CClock::time_point m_tFirst{};
  CClock::time_point m_tLast{};
};
