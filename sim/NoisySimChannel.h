#pragma once

#include <vector>

#include "sim/SimChannel.h"
#include "sim/SimNoise.h"

// A noisy line between the host and the simulated terminal: whatever channel
// it wraps (a serial line, a USB terminal's reports), the bytes read pass
// through one noise and the bytes written through the other. The noises are
// not owned, so that their random streams and counts go on when the owner
// wraps a new line. Used by one thread at a time, as every channel.
class CNoisySimChannel : public CSimChannel {
 public:
  CNoisySimChannel(CSimChannel& inner, CSimNoise& noiseToTerminal, CSimNoise& noiseToHost)
      : m_inner(inner), m_noiseToTerminal(noiseToTerminal), m_noiseToHost(noiseToHost) {}

  ssize_t Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) override;
  bool Write(const uint8_t* pBytes, size_t nCount) override;

 private:
  CSimChannel& m_inner;
  CSimNoise& m_noiseToTerminal;
  CSimNoise& m_noiseToHost;
  // Bytes that arrived beyond what the last read could take (an insert makes
  // more of them than were read).
  std::vector<uint8_t> m_abPending;
  std::vector<uint8_t> m_abScratch;
};
