// The real brimload against the real kt7r-sim over a pseudo-terminal, run as a
// user runs it: Enter on standard input, every line of output compared.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "protocol/Frames.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string PORT_LINE = "Com3 Port <115200, N, 8, 1, Hardware flow control on>\n";
const std::string ENTER = "Hit <Enter> to continue.\n";

std::vector<uint8_t> Firmware(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

// A package as the terminal must receive it, built here from the format alone.
std::vector<uint8_t> ExpectedPackage(const std::vector<std::vector<uint8_t>>& images) {
  std::vector<uint8_t> body;
  for (const std::vector<uint8_t>& image : images) {
    size_t nPad = image.size() % 4;
    uint8_t abField[4];
    StoreLe32(abField, static_cast<uint32_t>(image.size() + nPad));
    body.insert(body.end(), abField, abField + 4);
    uint32_t nSum = 0;
    for (uint8_t b : image) nSum += b;
    StoreLe32(abField, nSum);
    body.insert(body.end(), abField, abField + 4);
    body.insert(body.end(), image.begin(), image.end());
    body.insert(body.end(), nPad, 0);
  }
  std::vector<uint8_t> package(12);
  uint32_t nBodySum = 0;
  for (uint8_t b : body) nBodySum += b;
  StoreLe32(package.data(), 1);
  StoreLe32(package.data() + 4, static_cast<uint32_t>(body.size()));
  StoreLe32(package.data() + 8, nBodySum);
  package.insert(package.end(), body.begin(), body.end());
  return package;
}

class EndToEndSerial : public testing::Test {
 protected:
  void StartSim(std::vector<std::string> faults) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--link", m_folder.PathOf("tty"), "--out", m_folder.PathOf("received.bin"), "--count", "1"};
    spec.m_arguments.insert(spec.m_arguments.end(), faults.begin(), faults.end());
    spec.m_bCloseStdin = false;
    std::string strError;
    m_pSim = std::make_unique<CChildProcess>();
    ASSERT_TRUE(m_pSim->Start(spec, &strError)) << strError;
    ASSERT_TRUE(m_pSim->WaitForStdout("kt7r-sim: ready", 10000)) << m_pSim->Stderr();
  }

  CProcessResult RunBrimload(std::vector<std::string> arguments, const std::string& strPortVariable = "BRIMLOAD_COM3") {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = std::move(arguments);
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {strPortVariable + "=" + m_folder.PathOf("tty")};
    spec.m_strStdin = "\n";
    spec.m_nTimeoutMs = 60000;
    auto t0 = Clock::now();
    CProcessResult result = RunProcess(spec);
    m_tElapsed = Clock::now() - t0;
    return result;
  }

  // The simulator's verdict on the host's frames: no deviation.
  void ExpectSimContent() {
    CProcessResult sim = m_pSim->Wait(15000);
    EXPECT_EQ(sim.m_nExitStatus, 0) << sim.m_strStdout << sim.m_strStderr;
  }

  CTempFolder m_folder;
  std::unique_ptr<CChildProcess> m_pSim;
  Clock::duration m_tElapsed{};
};

TEST_F(EndToEndSerial, UpgradeArrivesByteExact) {
  std::vector<uint8_t> firmware = Firmware(300 * 1024 + 17);
  m_folder.WriteFile("fw.bin", firmware);
  StartSim({});
  CProcessResult result = RunBrimload({"fw.bin", "-COM3"});
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  // One dot for the time-stamp request's block, one for each firmware block.
  const std::string strDots(1 + (firmware.size() + 1023) / 1024, '.');
  EXPECT_EQ(result.m_strStdout,
            "\nStart to download file:fw.bin\n" + PORT_LINE + strDots + "\nSuccess !!!\n" + ENTER);
  EXPECT_EQ(result.m_nExitStatus, 0);
  EXPECT_EQ(result.m_strStderr, "");
  ExpectSimContent();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), firmware);
}

TEST_F(EndToEndSerial, PackageIsSentAndDeletedAfterSuccessAndFailure) {
  std::vector<uint8_t> ipl = Firmware(1001), boot = Firmware(2050), kernel = Firmware(5000);
  m_folder.WriteFile("fw/System1.bin", ipl);
  m_folder.WriteFile("fw/System2.bin", boot);
  m_folder.WriteFile("fw/kernel.bin", kernel);

  StartSim({});
  CProcessResult result = RunBrimload({"fw/kernel.bin", "-COM3"});
  EXPECT_EQ(result.m_strStdout.rfind("\nStart to download file:fw/kernel.bin\n", 0), 0u) << result.m_strStdout;
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  ExpectSimContent();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), ExpectedPackage({ipl, boot, kernel}));
  EXPECT_FALSE(m_folder.Exists("fw/temp5424"));

  StartSim({"--refuse-header"});
  result = RunBrimload({"fw/kernel.bin", "-COM3"});
  EXPECT_EQ(result.m_nExitStatus, 1);
  EXPECT_NE(result.m_strStdout.find("\nFailure !!! - Upgrade fail!!\n" + ENTER), std::string::npos);
  EXPECT_FALSE(m_folder.Exists("fw/temp5424"));
  EXPECT_TRUE(m_folder.Exists("fw/kernel.bin"));
}

struct CFailureCase {
  const char* pszName;
  std::vector<std::string> faults;
  // The simulator's summary of the upgrade around its time stamp: the blocks
  // and resends it saw, then the firmware it accepted and how the transfer ended.
  std::string strSimCounts;
  std::string strSimEnd;
};

void PrintTo(const CFailureCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndToEndSerialFailure : public EndToEndSerial, public testing::WithParamInterface<CFailureCase> {};

TEST_P(EndToEndSerialFailure, EndsWithTheUpgradeFailureInBoundedTime) {
  m_folder.WriteFile("fw.bin", Firmware(8 * 1024));
  StartSim(GetParam().faults);
  CProcessResult result = RunBrimload({"fw.bin", "-COM3"});
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  EXPECT_LT(m_tElapsed, std::chrono::seconds(40));
  EXPECT_EQ(result.m_nExitStatus, 1);
  const std::string strEnd = "\nFailure !!! - Upgrade fail!!\n" + ENTER;
  ASSERT_GE(result.m_strStdout.size(), strEnd.size());
  EXPECT_EQ(result.m_strStdout.substr(result.m_strStdout.size() - strEnd.size()), strEnd) << result.m_strStdout;
  EXPECT_EQ(result.m_strStdout.rfind("\nStart to download file:fw.bin\n" + PORT_LINE, 0), 0u);
  // The simulator's verdict: the host kept to the protocol on its way to the
  // failure (its retries, and its time-outs before each resend), and the
  // transfer ended where the fault ends it.
  CProcessResult sim = m_pSim->Wait(15000);
  EXPECT_EQ(sim.m_nExitStatus, 0) << sim.m_strStdout << sim.m_strStderr;
  const std::string strHead = "kt7r-sim: upgrade 1: " + GetParam().strSimCounts + ", time stamp ";
  const size_t nAt = sim.m_strStdout.find(strHead);
  ASSERT_NE(nAt, std::string::npos) << sim.m_strStdout;
  const std::string strLine = sim.m_strStdout.substr(nAt, sim.m_strStdout.find('\n', nAt) - nAt);
  const std::string strTail = ", " + GetParam().strSimEnd;
  EXPECT_TRUE(strLine.size() >= strTail.size() &&
              strLine.compare(strLine.size() - strTail.size(), strTail.size(), strTail) == 0)
      << strLine;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EndToEndSerialFailure,
    testing::Values(
        CFailureCase{"RefusedHeader", {"--refuse-header"}, "blocks 1, resends 0",
                     "firmware 0 of 8192 bytes, checksum 0x00000000, the terminal refused the header"},
        CFailureCase{"FatalBlockStatus", {"--ack-status", "3:2"}, "blocks 5, resends 0",
                     "firmware 3072 of 8192 bytes, checksum 0x0005F986, "
                     "the terminal ended the transfer with status 2 on firmware block 3"},
        CFailureCase{"FiveSilentAnswers", {"--silent", "2:5"}, "blocks 8, resends 4",
                     "firmware 2048 of 8192 bytes, checksum 0x0003FBB4, "
                     "the host gave up on firmware block 2 after five failed reads"},
        CFailureCase{"HangUpMidTransfer", {"--hang-up-after", "4"}, "blocks 6, resends 0",
                     "firmware 4096 of 8192 bytes, checksum 0x0007F7A8, the terminal hung up after firmware block 4"}),
    [](const testing::TestParamInfo<CFailureCase>& info) { return info.param.pszName; });

TEST_F(EndToEndSerial, UnansweredTimeStampRequestIsStillFollowedByTheFirmware) {
  std::vector<uint8_t> firmware = Firmware(3000);
  m_folder.WriteFile("fw.bin", firmware);
  StartSim({"--no-request-answer"});
  CProcessResult result = RunBrimload({"fw.bin", "-COM3"});
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_NE(result.m_strStdout.find("\nSuccess !!!\n"), std::string::npos);
  ExpectSimContent();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), firmware);
}

TEST_F(EndToEndSerial, MissingDeviceIsReportedWithThePortAsNumbered) {
  m_folder.WriteFile("fw.bin", Firmware(10));
  // No simulator: the link path names nothing. The port typed as com007 is Com7 in both messages.
  CProcessResult result = RunBrimload({"fw.bin", "-com007"}, "BRIMLOAD_COM7");
  EXPECT_EQ(result.m_strStdout, "\nStart to download file:fw.bin\nCom7 Port <115200, N, 8, 1, Hardware flow control on>\n"
                                "Failure !!! - Couldn't open Com7 Port.\n" + ENTER);
  EXPECT_EQ(result.m_nExitStatus, 1);
  EXPECT_NE(result.m_strStderr.find(m_folder.PathOf("tty")), std::string::npos) << result.m_strStderr;
}

TEST_F(EndToEndSerial, PortTypedWithLeadingZerosUpgrades) {
  m_folder.WriteFile("fw.bin", Firmware(100));
  StartSim({});
  CProcessResult result = RunBrimload({"fw.bin", "-com007"}, "BRIMLOAD_COM7");
  EXPECT_EQ(result.m_strStdout,
            "\nStart to download file:fw.bin\nCom7 Port <115200, N, 8, 1, Hardware flow control on>\n..\nSuccess !!!\n" + ENTER);
  EXPECT_EQ(result.m_nExitStatus, 0);
  ExpectSimContent();
}

}  // namespace
