// The simulator's noisy line: the noise filter on its own (repeatable from its
// seed, silent at rate 0, close to its rates over a large sample) and the
// channel that applies it to both directions of a real pseudo-terminal.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "platform/posix/PseudoTerminal.h"
#include "sim/NoisySimChannel.h"
#include "sim/SerialSimChannel.h"
#include "sim/SimNoise.h"
#include "support/SimTestHost.h"

namespace {
using Bytes = std::vector<uint8_t>;

Bytes Sample(size_t nCount) {
  Bytes ab(nCount);
  for (size_t i = 0; i < nCount; ++i) ab[i] = static_cast<uint8_t>(i * 131 + i / 7);
  return ab;
}

// The sample fed through the noise in pieces of nPiece bytes, as a line reads it.
Bytes Through(CSimNoise& noise, const Bytes& abIn, size_t nPiece = 1000) {
  Bytes abOut;
  for (size_t i = 0; i < abIn.size(); i += nPiece) {
    noise.Apply(abIn.data() + i, std::min(nPiece, abIn.size() - i), abOut);
  }
  return abOut;
}

TEST(SimNoise, SameSeedGivesTheSameDamageAndAnotherSeedOther) {
  const CSimNoiseRates rates{1e-3, 1e-3, 1e-3};
  const Bytes abIn = Sample(200'000);
  CSimNoise first(rates, 42), again(rates, 42), other(rates, 43);
  // Pieces of other sizes: the damage follows the bytes, not the reads.
  const Bytes abFirst = Through(first, abIn, 1000);
  EXPECT_EQ(Through(again, abIn, 37), abFirst);
  EXPECT_EQ(again.Counts().m_nFlips, first.Counts().m_nFlips);
  EXPECT_EQ(again.Counts().m_nDrops, first.Counts().m_nDrops);
  EXPECT_EQ(again.Counts().m_nInserts, first.Counts().m_nInserts);
  EXPECT_NE(Through(other, abIn), abFirst);
  EXPECT_NE(abFirst, abIn);
}

TEST(SimNoise, RateZeroChangesNothing) {
  const Bytes abIn = Sample(100'000);
  CSimNoise noise(CSimNoiseRates{}, 7);
  EXPECT_EQ(Through(noise, abIn), abIn);
  EXPECT_EQ(noise.Counts().m_nBytes, abIn.size());
  EXPECT_EQ(noise.Counts().m_nFlips + noise.Counts().m_nDrops + noise.Counts().m_nInserts, 0u);
  EXPECT_TRUE(CSimNoiseRates{}.IsQuiet());
}

struct CRateCase {
  const char* pszName;
  CSimNoiseRates rates;
};

class SimNoiseRate : public testing::TestWithParam<CRateCase> {};

// Each kind of damage alone, so that the output shows it: flips as differing
// bits at the same places, drops and inserts as the length. The bounds are
// about ten standard deviations wide; with the fixed seed the counts are fixed.
TEST_P(SimNoiseRate, HappensAtAboutItsRate) {
  const CSimNoiseRates& rates = GetParam().rates;
  const Bytes abIn = Sample(1 << 20);
  CSimNoise noise(rates, 2024);
  const Bytes abOut = Through(noise, abIn);
  const CSimNoiseCounts& counts = noise.Counts();
  EXPECT_EQ(counts.m_nBytes, abIn.size());
  EXPECT_EQ(abOut.size(), abIn.size() - counts.m_nDrops + counts.m_nInserts);
  // None at all at rate 0; else within a fifth of the expected count.
  const auto Near = [](uint64_t nCount, double dRate, double dChances) {
    if (dRate == 0) return nCount == 0;
    return nCount > 0.8 * dRate * dChances && nCount < 1.2 * dRate * dChances;
  };
  EXPECT_TRUE(Near(counts.m_nFlips, rates.m_dBitErrorRate, 8.0 * abIn.size())) << counts.m_nFlips;
  EXPECT_TRUE(Near(counts.m_nDrops, rates.m_dDropRate, abIn.size())) << counts.m_nDrops;
  EXPECT_TRUE(Near(counts.m_nInserts, rates.m_dInsertRate, abIn.size())) << counts.m_nInserts;
  if (rates.m_dDropRate == 0 && rates.m_dInsertRate == 0) {
    uint64_t nBitsDiffering = 0;
    for (size_t i = 0; i < abIn.size(); ++i) nBitsDiffering += std::popcount(static_cast<unsigned>(abIn[i] ^ abOut[i]));
    EXPECT_EQ(nBitsDiffering, counts.m_nFlips);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SimNoiseRate,
                         testing::Values(CRateCase{"BitFlips", {1e-3, 0, 0}}, CRateCase{"Drops", {0, 2e-3, 0}},
                                         CRateCase{"Inserts", {0, 0, 2e-3}}),
                         [](const testing::TestParamInfo<CRateCase>& info) { return info.param.pszName; });

TEST(SimNoise, RateOneDoesItToEveryByte) {
  const Bytes abIn = Sample(1000);
  CSimNoise flips(CSimNoiseRates{1, 0, 0}, 1);
  Bytes abInverted = abIn;
  for (uint8_t& b : abInverted) b = static_cast<uint8_t>(~b);
  EXPECT_EQ(Through(flips, abIn), abInverted);
  CSimNoise drops(CSimNoiseRates{0, 1, 0}, 1);
  EXPECT_TRUE(Through(drops, abIn).empty());
  CSimNoise inserts(CSimNoiseRates{0, 0, 1}, 1);
  const Bytes abOut = Through(inserts, abIn);
  ASSERT_EQ(abOut.size(), 2 * abIn.size());
  for (size_t i = 0; i < abIn.size(); ++i) EXPECT_EQ(abOut[2 * i + 1], abIn[i]) << i;
}

TEST(SimNoise, CountsDescribeThemselves) {
  CSimNoiseCounts counts{42000, 3, 1, 0};
  EXPECT_EQ(counts.Describe(), "3 bit flips, 1 drop, 0 inserts in 42000 bytes");
  EXPECT_EQ((counts - CSimNoiseCounts{40000, 2, 1, 0}).Describe(), "1 bit flip, 0 drops, 0 inserts in 2000 bytes");
}

// The noisy channel around the terminal's end of a real pseudo-terminal, the
// test being the host at the other end.
class NoisySimChannel : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_pty.Create());
    ASSERT_TRUE(m_host.Open(m_pty.SlavePath()));
  }

  CPseudoTerminal m_pty;
  CSimTestHost m_host;
};

TEST_F(NoisySimChannel, DamagesWhatTheTerminalWritesAndTheNoiseGoesOnAcrossChannels) {
  CSerialSimChannel line(m_pty.MasterFd());
  CSimNoise quiet(CSimNoiseRates{}, 1);
  CSimNoise toHost(CSimNoiseRates{1e-1, 0, 0}, 5);
  const Bytes abFrame = Sample(400);
  Bytes abExpected;
  {
    CSimNoise reference(CSimNoiseRates{1e-1, 0, 0}, 5);
    reference.Apply(abFrame.data(), abFrame.size(), abExpected);
    reference.Apply(abFrame.data(), abFrame.size(), abExpected);
  }
  {
    CNoisySimChannel noisy(line, quiet, toHost);
    ASSERT_TRUE(noisy.Write(abFrame.data(), abFrame.size()));
  }
  // A new channel on the same noises: its damage follows on, not from the start.
  CNoisySimChannel noisy(line, quiet, toHost);
  ASSERT_TRUE(noisy.Write(abFrame.data(), abFrame.size()));
  EXPECT_EQ(m_host.Read(abExpected.size(), 3000), abExpected);
  EXPECT_EQ(toHost.Counts().m_nBytes, 2 * abFrame.size());
  EXPECT_EQ(quiet.Counts().m_nBytes, 0u);
}

TEST_F(NoisySimChannel, AllBytesLostIsAWriteThatSucceedsAndAReadThatFindsNothing) {
  CSerialSimChannel line(m_pty.MasterFd());
  CSimNoise lost(CSimNoiseRates{0, 1, 0}, 1);
  CNoisySimChannel noisy(line, lost, lost);
  const Bytes abFrame = Sample(20);
  EXPECT_TRUE(noisy.Write(abFrame.data(), abFrame.size()));
  EXPECT_TRUE(m_host.IsQuietFor(200));
  ASSERT_TRUE(m_host.Write(abFrame));
  uint8_t ab[64];
  EXPECT_EQ(noisy.Read(ab, sizeof ab, 300), 0);
  EXPECT_EQ(lost.Counts().m_nDrops, 2 * abFrame.size());
}

TEST_F(NoisySimChannel, InsertedBytesBeyondARead) {
  CSerialSimChannel line(m_pty.MasterFd());
  CSimNoise inserts(CSimNoiseRates{0, 0, 1}, 3);
  CSimNoise quiet(CSimNoiseRates{}, 1);
  CNoisySimChannel noisy(line, inserts, quiet);
  const Bytes abFrame = Sample(50);
  ASSERT_TRUE(m_host.Write(abFrame));
  // One byte a read: every byte that arrived, the inserted ones included, is
  // read in turn and none is lost.
  Bytes abRead;
  uint8_t nByte = 0;
  while (abRead.size() < 2 * abFrame.size() && noisy.Read(&nByte, 1, 1000) == 1) abRead.push_back(nByte);
  ASSERT_EQ(abRead.size(), 2 * abFrame.size());
  for (size_t i = 0; i < abFrame.size(); ++i) EXPECT_EQ(abRead[2 * i + 1], abFrame[i]) << i;
  EXPECT_EQ(noisy.Read(&nByte, 1, 100), 0);
}
}  // namespace
