#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How noisy one direction of a line is. Each is a probability from 0 to 1.
struct CSimNoiseRates {
  double m_dBitErrorRate = 0;  // each bit of a byte that arrives is flipped
  double m_dDropRate = 0;      // each byte sent is lost
  double m_dInsertRate = 0;    // a random byte arrives before each byte sent

  bool IsQuiet() const { return m_dBitErrorRate <= 0 && m_dDropRate <= 0 && m_dInsertRate <= 0; }
};

// What a noise has done: to how many bytes, and how.
struct CSimNoiseCounts {
  uint64_t m_nBytes = 0;
  uint64_t m_nFlips = 0;
  uint64_t m_nDrops = 0;
  uint64_t m_nInserts = 0;

  CSimNoiseCounts operator-(const CSimNoiseCounts& before) const {
    return {m_nBytes - before.m_nBytes, m_nFlips - before.m_nFlips, m_nDrops - before.m_nDrops,
            m_nInserts - before.m_nInserts};
  }
  // "3 bit flips, 0 drops, 1 insert in 42000 bytes"
  std::string Describe() const;
};

// The damage a noisy line does to one direction's byte stream: bit flips, lost
// bytes and bytes from nowhere, each drawn independently at its rate from a
// seeded generator of its own, so that the same seed and the same bytes give
// the same damage on every platform. Rates of 0 draw nothing and change nothing.
class CSimNoise {
 public:
  CSimNoise(const CSimNoiseRates& rates, uint64_t nSeed);

  // The bytes as they arrive at the far end, appended to abOut.
  void Apply(const uint8_t* pBytes, size_t nCount, std::vector<uint8_t>& abOut);

  // What the line has done so far.
  const CSimNoiseCounts& Counts() const { return m_counts; }

 private:
  uint64_t Next();
  // True with the probability whose threshold is nThreshold (see Threshold).
  bool Draw(uint64_t nThreshold) { return nThreshold != 0 && Next() < nThreshold; }
  static uint64_t Threshold(double dRate);

  uint64_t m_nState;
  uint64_t m_nFlipThreshold;
  uint64_t m_nDropThreshold;
  uint64_t m_nInsertThreshold;
  CSimNoiseCounts m_counts;
};
