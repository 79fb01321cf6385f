// A USB link's bytes in 65-byte HID reports: output reports cut by Write,
// input reports taken apart by the reader thread.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "link/TerminalLink.h"
#include "sim/SimHidBus.h"
#include "support/SimUsbDevices.h"

namespace {

std::vector<uint8_t> Pattern(size_t nCount, uint8_t nSeed) {
  std::vector<uint8_t> bytes(nCount);
  for (size_t i = 0; i < nCount; ++i) bytes[i] = static_cast<uint8_t>(nSeed + i * 7);
  return bytes;
}

class UsbReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pChannel = m_bus.PlugIn(TerminalSpec("/dev/hidraw0", L"KT-7R", L"1"));
    ASSERT_TRUE(m_pChannel);
    ASSERT_EQ(m_link.EnumerateTerminals(), 1);
    ASSERT_EQ(m_link.Open(PORT_USB, 1), 0);
  }
  void TearDown() override { m_link.Close(); }

  // Everything that arrives until nothing more comes within the quiet time.
  std::vector<uint8_t> ReadUntilQuiet(uint32_t nQuietMs) {
    std::vector<uint8_t> bytes;
    uint8_t abBuffer[512];
    for (;;) {
      int32_t nCount = 0;
      if (m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, nQuietMs) != 0) return bytes;
      bytes.insert(bytes.end(), abBuffer, abBuffer + nCount);
    }
  }

  static CHidSimChannel::CReport Report(uint8_t nLength, const std::vector<uint8_t>& payload) {
    CHidSimChannel::CReport report{};
    report[1] = nLength;
    std::copy(payload.begin(), payload.end(), report.begin() + 2);
    return report;
  }

  CSimHidBus m_bus;
  CTerminalLink m_link{m_bus};
  std::shared_ptr<CHidSimChannel> m_pChannel;
};

TEST_F(UsbReportsTest, WritesAreCutIntoReportsOfAtMost63Bytes) {
  struct CCase {
    size_t m_nCount;
    std::vector<uint8_t> m_anLengths;
  };
  // The largest frame of the protocol: 16 full reports and one of 24.
  std::vector<uint8_t> anLargest(16, 63);
  anLargest.push_back(24);
  const std::vector<CCase> cases = {{0, {}},          {1, {1}},           {63, {63}},
                                    {64, {63, 1}},    {130, {63, 63, 4}}, {1032, anLargest}};
  m_pChannel->RecordOutputReports();
  for (const CCase& item : cases) {
    const std::vector<uint8_t> bytes = Pattern(item.m_nCount, static_cast<uint8_t>(item.m_nCount));
    int32_t nError = -1;
    EXPECT_EQ(m_link.Write(static_cast<int32_t>(bytes.size()), bytes.data(), &nError),
              static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(nError, 0);

    std::vector<CHidSimChannel::CReport> reports = m_pChannel->TakeOutputReports();
    ASSERT_EQ(reports.size(), item.m_anLengths.size()) << item.m_nCount << " bytes";
    std::vector<uint8_t> joined;
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i][0], 0) << "report identifier";
      EXPECT_EQ(reports[i][1], item.m_anLengths[i]) << item.m_nCount << " bytes, report " << i;
      joined.insert(joined.end(), reports[i].begin() + 2, reports[i].begin() + 2 + reports[i][1]);
    }
    EXPECT_EQ(joined, bytes) << item.m_nCount << " bytes";
  }
}

TEST_F(UsbReportsTest, InputReportsWithABadLengthAreDropped) {
  const std::vector<uint8_t> full = Pattern(63, 1);
  for (uint8_t nBad : {0, 64, 200, 255}) ASSERT_TRUE(m_pChannel->InjectInputReport(Report(nBad, Pattern(63, 99))));
  ASSERT_TRUE(m_pChannel->InjectInputReport(Report(63, full)));
  ASSERT_TRUE(m_pChannel->InjectInputReport(Report(2, {0xAA, 0xBB, 0xCC})));

  std::vector<uint8_t> expected = full;
  expected.push_back(0xAA);
  expected.push_back(0xBB);
  EXPECT_EQ(ReadUntilQuiet(300), expected);

  // Bad reports alone never set the data event.
  for (uint8_t nBad : {0, 64}) ASSERT_TRUE(m_pChannel->InjectInputReport(Report(nBad, Pattern(63, 5))));
  uint8_t abBuffer[64];
  int32_t nCount = -1;
  EXPECT_EQ(m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 300), ERR_READ_TIMEOUT);
  EXPECT_EQ(nCount, 0);
}

TEST_F(UsbReportsTest, TerminalBytesArriveWholeAndInOrder) {
  const std::vector<uint8_t> bytes = Pattern(3000, 3);
  ASSERT_TRUE(m_pChannel->Write(bytes.data(), bytes.size()));
  EXPECT_EQ(ReadUntilQuiet(300), bytes);
}

// Without a monitor, a terminal unplugged unnoticed by its handles closes
// nothing: the reports written in vain count as sent, reads time out, and
// Close still ends the reader. One whose handles fail loses the link at once:
// the write ends, and the link counts as closed, unplugged, until Close.
TEST(UsbReportsWithoutMonitor, UnpluggedTerminalFailsQuietlyOrLosesTheLinkUntilClose) {
  for (const bool bNoticed : {false, true}) {
    SCOPED_TRACE(bNoticed ? "noticed" : "unnoticed");
    CSimHidBus bus;
    CTerminalLink link(bus);
    bus.SetWatchAvailable(false);
    ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw0", L"KT-7R", L"1")));
    ASSERT_EQ(link.EnumerateTerminals(), 1);
    ASSERT_EQ(link.Open(PORT_USB, 1), 0);
    ASSERT_TRUE(bus.Unplug("/dev/hidraw0", bNoticed));

    const std::vector<uint8_t> bytes = Pattern(130, 0);
    int32_t nError = -1;
    EXPECT_EQ(link.Write(130, bytes.data(), &nError), bNoticed ? 0 : 130);
    EXPECT_EQ(nError, bNoticed ? ERR_PORT_CLOSED : 0);
    uint8_t abBuffer[16];
    int32_t nCount = -1;
    EXPECT_EQ(link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 200), ERR_READ_TIMEOUT);
    EXPECT_EQ(link.IsOpen(), !bNoticed);
    EXPECT_EQ(link.WasUnplugged(), bNoticed);

    link.Close();
    EXPECT_FALSE(link.IsOpen());
    EXPECT_FALSE(link.HasReaderThread());
    EXPECT_EQ(link.Write(130, bytes.data(), &nError), 0);
    EXPECT_EQ(nError, ERR_PORT_CLOSED);
  }
}

}  // namespace
