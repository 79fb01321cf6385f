// The transfer's progress as a person sees it on a terminal: one line redrawn
// in place, while a pipe or BRIMLOAD_DOTS=1 keeps the plain dots.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "app/ProgressLine.h"
#include "platform/posix/PseudoTerminal.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

TEST(ProgressLine, FormatsPercentageBytesRateTimeLeftAndResends) {
  struct CRow {
    uint32_t nDone, nTotal;
    double dSeconds;
    uint32_t nResends;
    const char* pszExpected;
  };
  const CRow rows[] = {
      {0, 4096, 0.0, 0, "Sending fw.bin   0%  0.0 KiB of 4.0 KiB  0.0 KiB/s  --:-- left  0 resends"},
      {2048, 4096, 2.0, 1, "Sending fw.bin  50%  2.0 KiB of 4.0 KiB  1.0 KiB/s  0:02 left  1 resends"},
      {3 << 20, 4 << 20, 30.0, 0, "Sending fw.bin  75%  3.00 MiB of 4.00 MiB  102.4 KiB/s  0:10 left  0 resends"},
      {4096, 4096, 1.0, 2, "Sending fw.bin 100%  4.0 KiB of 4.0 KiB  4.0 KiB/s  0:00 left  2 resends"},
  };
  for (const CRow& row : rows)
    EXPECT_EQ(CProgressLine::Format("Sending fw.bin", row.nDone, row.nTotal, row.dSeconds, row.nResends),
              row.pszExpected);
}

class ProgressOnATerminal : public testing::Test {
 protected:
  void SetUp() override {
    std::vector<uint8_t> firmware(24 * 1024);
    for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i * 7);
    m_folder.WriteFile("fw.bin", firmware);
    ASSERT_TRUE(m_pty.Create());
  }

  // brimload against a simulated terminal paced like a real line, its
  // standard output the pseudo-terminal; returns what the terminal showed.
  std::string RunOnTerminal(const std::string& strEnvironment) {
    CProcessSpec simSpec;
    simSpec.m_strBinary = KT7R_SIM_BINARY;
    simSpec.m_arguments = {"--link", m_folder.PathOf("tty"), "--out", m_folder.PathOf("received.bin"),
                           "--count", "1", "--baud", "115200"};
    simSpec.m_bCloseStdin = false;
    CChildProcess sim;
    EXPECT_TRUE(sim.Start(simSpec));
    EXPECT_TRUE(sim.WaitForStdout("kt7r-sim: ready", 10000));

    CProcessSpec spec;
    spec.m_strBinary = "/bin/bash";
    spec.m_arguments = {"-c", strEnvironment + " exec \"$BRIMLOAD\" fw.bin -COM3 >" + m_pty.SlavePath()};
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"BRIMLOAD_COM3=" + m_folder.PathOf("tty"), "BRIMLOAD=" BRIMLOAD_BINARY};
    spec.m_strStdin = "\n";
    spec.m_nTimeoutMs = 30000;
    m_result = RunProcess(spec);
    EXPECT_EQ(m_result.m_nExitStatus, 0) << m_result.Describe();
    std::string strShown;
    char ab[4096];
    for (ssize_t n; (n = read(m_pty.MasterFd(), ab, sizeof ab)) > 0;) strShown.append(ab, static_cast<size_t>(n));
    return strShown;
  }

  CTempFolder m_folder;
  CPseudoTerminal m_pty;
  CProcessResult m_result;
};

TEST_F(ProgressOnATerminal, OneLineRedrawnUpTo100PercentThenTheOutcome) {
  const std::string strShown = RunOnTerminal("");
  const std::string strStart = "\nStart to download file:fw.bin\nCom3 Port <115200, N, 8, 1, Hardware flow control on>\n";
  const std::string strEnd = "\nSuccess !!!\nHit <Enter> to continue.\n";
  ASSERT_EQ(strShown.rfind(strStart, 0), 0u) << strShown;
  ASSERT_GT(strShown.size(), strStart.size() + strEnd.size());
  EXPECT_EQ(strShown.substr(strShown.size() - strEnd.size()), strEnd);
  EXPECT_EQ(strShown.find('.', strStart.size()), strShown.find(".0 KiB")) << "no plain dots: " << strShown;

  // Every redraw of the firmware's line: percentages never fall and end at 100.
  const std::regex line("\rSending fw\\.bin +([0-9]+)%  [^\r\n]* of 24\\.0 KiB  [0-9.]+ KiB/s  [-0-9:]+ left  0 resends");
  std::vector<int> percentages;
  for (std::sregex_iterator it(strShown.begin(), strShown.end(), line), end; it != end; ++it)
    percentages.push_back(std::stoi((*it)[1]));
  ASSERT_GE(percentages.size(), 3u) << strShown;
  for (size_t i = 1; i < percentages.size(); ++i) EXPECT_LE(percentages[i - 1], percentages[i]);
  EXPECT_EQ(percentages.back(), 100);
  // About two seconds on the line at most ten redraws a second, and one at each end.
  EXPECT_LE(percentages.size(), 40u);
}

TEST_F(ProgressOnATerminal, DotsOnRequest) {
  const std::string strShown = RunOnTerminal("BRIMLOAD_DOTS=1");
  EXPECT_EQ(strShown, "\nStart to download file:fw.bin\nCom3 Port <115200, N, 8, 1, Hardware flow control on>\n" +
                          std::string(1 + 24, '.') + "\nSuccess !!!\nHit <Enter> to continue.\n");
}

}  // namespace
