/*
 * Turns each rate into a 64-bit threshold once, then passes every byte through draws in a fixed
 * order: insert, drop, then flip for each bit. All draws take from one generator state that
 * carries over between calls of Apply, so the damage depends on the seed and the byte sequence,
 * not on how the bytes are split over calls.
 */
#include "sim/SimNoise.h"

#include <cmath>
#include <limits>

namespace {
std::string Counted(uint64_t n, const char* pszOne, const char* pszMany) {
  return std::to_string(n) + " " + (n == 1 ? pszOne : pszMany);
}
}  // namespace

std::string CSimNoiseCounts::Describe() const {
  return Counted(m_nFlips, "bit flip", "bit flips") + ", " + Counted(m_nDrops, "drop", "drops") + ", " +
         Counted(m_nInserts, "insert", "inserts") + " in " + Counted(m_nBytes, "byte", "bytes");
}

CSimNoise::CSimNoise(const CSimNoiseRates& rates, uint64_t nSeed)
    : m_nState(nSeed),
      m_nFlipThreshold(Threshold(rates.m_dBitErrorRate)),
      m_nDropThreshold(Threshold(rates.m_dDropRate)),
      m_nInsertThreshold(Threshold(rates.m_dInsertRate)) {}

// A draw below the threshold happens: rate × 2^64, with a rate of 1 always.
uint64_t CSimNoise::Threshold(double dRate) {
  // The negated test also catches NaN, for which every comparison is false.
  if (!(dRate > 0)) return 0;
  // 2^64 is one more than uint64_t can hold, so the rate is capped before the conversion.
  if (dRate >= 1) return std::numeric_limits<uint64_t>::max();
  // A rate of 0.25 becomes 2^62, and a quarter of all 64-bit values lie below that.
  return static_cast<uint64_t>(std::ldexp(dRate, 64));
}

// SplitMix64: small, fast, and fixed by its definition rather than by a
// standard library's choice of distribution.
uint64_t CSimNoise::Next() {
  uint64_t z = (m_nState += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

void CSimNoise::Apply(const uint8_t* pBytes, size_t nCount, std::vector<uint8_t>& abOut) {
  for (size_t i = 0; i < nCount; ++i) {
    ++m_counts.m_nBytes;
    if (Draw(m_nInsertThreshold)) {
      abOut.push_back(static_cast<uint8_t>(Next()));
      ++m_counts.m_nInserts;
    }
    // A lost byte skips the flip draws, but a byte inserted before it stays.
    if (Draw(m_nDropThreshold)) {
      ++m_counts.m_nDrops;
      continue;
    }
    uint8_t nByte = pBytes[i];
    if (m_nFlipThreshold != 0) {
      for (int nBit = 0; nBit < 8; ++nBit) {
        if (Draw(m_nFlipThreshold)) {
          nByte ^= static_cast<uint8_t>(1u << nBit);
          ++m_counts.m_nFlips;
        }
      }
    }
    abOut.push_back(nByte);
  }
}
