// The real brimload against the real kt7r-sim over a pseudo-terminal, run as a
// user runs it: Enter on standard input, every line of output compared. Also
// runs that share a firmware folder, names the package cannot take,
// entries that are no regular file given as firmware or images, and a
// firmware pinned by its digest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "protocol/Frames.h"
#include "support/ExpectedPackage.h"
#include "support/FrameBuilders.h"
#include "support/HeldPipe.h"
#include "support/LogRecords.h"
#include "support/ProcessRunner.h"
#include "support/PtyPeer.h"
#include "support/ReferenceSha256.h"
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

class EndToEndSerial : public testing::Test {
 protected:
  void StartSim(std::vector<std::string> faults) {
    m_pSim = LaunchSim("tty", "received.bin", std::move(faults));
  }

  // A simulated terminal for one upgrade on the line strLink, keeping what it
  // receives in strOut (both in the test's folder).
  std::unique_ptr<CChildProcess> LaunchSim(const std::string& strLink, const std::string& strOut,
                                           std::vector<std::string> faults) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--link", m_folder.PathOf(strLink), "--out", m_folder.PathOf(strOut), "--count", "1"};
    spec.m_arguments.insert(spec.m_arguments.end(), faults.begin(), faults.end());
    spec.m_bCloseStdin = false;
    std::string strError;
    auto pSim = std::make_unique<CChildProcess>();
    EXPECT_TRUE(pSim->Start(spec, &strError)) << strError;
    EXPECT_TRUE(pSim->WaitForStdout("kt7r-sim: ready", 10000)) << pSim->Stderr();
    return pSim;
  }

  // brimload in the test's folder with COM3 on the line strLink.
  CProcessSpec BrimloadSpec(std::vector<std::string> arguments, const std::string& strLink = "tty",
                            const std::string& strPortVariable = "BRIMLOAD_COM3") const {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = std::move(arguments);
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {strPortVariable + "=" + m_folder.PathOf(strLink)};
    spec.m_strStdin = "\n";
    spec.m_nTimeoutMs = 60000;
    return spec;
  }

  CProcessResult RunBrimload(std::vector<std::string> arguments, const std::string& strPortVariable = "BRIMLOAD_COM3") {
    auto t0 = Clock::now();
    CProcessResult result = RunProcess(BrimloadSpec(std::move(arguments), "tty", strPortVariable));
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
  // Standard error has the summary alone: bytes, blocks, resends, time and rate.
  EXPECT_EQ(result.m_strStderr.rfind("brimload: 307217 bytes in 301 blocks, 0 resends, ", 0), 0u) << result.m_strStderr;
  EXPECT_EQ(std::count(result.m_strStderr.begin(), result.m_strStderr.end(), '\n'), 1);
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
  // The one line on standard error that says why, in the user's words.
  std::string strReason;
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
  EXPECT_EQ(result.m_strStderr, "brimload: " + GetParam().strReason + "\n");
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
                     "firmware 0 of 8192 bytes, checksum 0x00000000, the terminal refused the header",
                     "the terminal refused the firmware (status 0, result 0): the file is likely not a KT-7R firmware "
                     "or too large for it; check the file"},
        CFailureCase{"FatalBlockStatus", {"--ack-status", "3:2"}, "blocks 5, resends 0",
                     "firmware 3072 of 8192 bytes, checksum 0x0005F986, "
                     "the terminal ended the transfer with status 2 on firmware block 3",
                     "the terminal ended the transfer at block 3 with status 2: it did not take this firmware; check "
                     "the file, then retry"},
        CFailureCase{"FiveSilentAnswers", {"--silent", "2:5"}, "blocks 8, resends 4",
                     "firmware 2048 of 8192 bytes, checksum 0x0003FBB4, "
                     "the host gave up on firmware block 2 after five failed reads",
                     "block 2 was not accepted after five tries: no answer within 3 s; check that the terminal is "
                     "switched on and connected, then retry"},
        CFailureCase{"HangUpMidTransfer", {"--hang-up-after", "4"}, "blocks 6, resends 0",
                     "firmware 4096 of 8192 bytes, checksum 0x0007F7A8, the terminal hung up after firmware block 4",
                     "the terminal hung up the line: check that it is switched on and its cable is seated, then "
                     "retry"}),
    [](const testing::TestParamInfo<CFailureCase>& info) { return info.param.pszName; });

TEST_F(EndToEndSerial, UnansweredTimeStampRequestIsStillFollowedByTheFirmware) {
  std::vector<uint8_t> firmware = Firmware(3000);
  m_folder.WriteFile("fw.bin", firmware);
  StartSim({"--no-request-answer"});
  CProcessResult result = RunBrimload({"fw.bin", "-COM3"});
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_EQ(result.m_strStderr.rfind("brimload: note: the terminal did not answer the time-stamp request", 0), 0u)
      << result.m_strStderr;
  EXPECT_NE(result.m_strStdout.find("\nSuccess !!!\n"), std::string::npos);
  ExpectSimContent();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), firmware);
}

// A noisy line: the host sends damaged blocks again until they arrive sound,
// and still succeeds. The interleaving of the two directions follows the
// host's timing, so what is asserted holds for every run: no hang, and a
// success whose stored firmware differs from the file (a block whose bit
// errors cancelled out in its 16-bit sum) is one the simulator reports.
TEST_F(EndToEndSerial, NoisyLineCostsResendsAndNoDamageGoesUnreported) {
  std::vector<uint8_t> firmware = Firmware(16 * 1024);
  m_folder.WriteFile("fw.bin", firmware);
  StartSim({"--bit-error-rate", "1e-4", "--seed", "4", "--expect", m_folder.PathOf("fw.bin")});
  CProcessResult result = RunBrimload({"fw.bin", "-COM3"});
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  CProcessResult sim = m_pSim->Wait(15000);
  ASSERT_FALSE(sim.m_bTimedOut) << sim.m_strStdout << sim.m_strStderr;
  // With this seed and firmware the header exchanges come through, blocks need
  // resending, and one block's errors cancel out in its sum.
  ASSERT_EQ(result.m_nExitStatus, 0) << result.Describe() << sim.m_strStdout;
  EXPECT_NE(result.m_strStdout.find("\nSuccess !!!\n"), std::string::npos);
  const size_t nAt = result.m_strStderr.find(" blocks, ");
  ASSERT_NE(nAt, std::string::npos) << result.m_strStderr;
  EXPECT_GT(std::atoi(result.m_strStderr.c_str() + nAt + 9), 0) << result.m_strStderr;
  ASSERT_NE(sim.m_strStdout.find(", firmware received whole, "), std::string::npos) << sim.m_strStdout;
  const bool bReported = sim.m_strStdout.find(", firmware DAMAGED: ") != std::string::npos;
  const bool bDamaged = ReadWholeFile(m_folder.PathOf("received.bin")) != firmware;
  EXPECT_EQ(bReported, bDamaged) << sim.m_strStdout;
  EXPECT_EQ(sim.m_nExitStatus, bDamaged ? 1 : 0) << sim.m_strStderr;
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

// Ctrl-C at the Enter prompt once the run is over ends it with the run's own
// status, and claims no transfer was stopped.
TEST_F(EndToEndSerial, CtrlCAtThePromptKeepsTheRunsStatus) {
  m_folder.WriteFile("fw.bin", Firmware(3000));
  const std::string strLog = m_folder.PathOf("upgrades.log");
  for (const bool bUpgraded : {true, false}) {
    SCOPED_TRACE(bUpgraded ? "upgraded" : "port missing");
    if (bUpgraded) StartSim({});
    CProcessSpec spec = BrimloadSpec({"--log", strLog, "fw.bin", "-COM3"}, bUpgraded ? "tty" : "no-such-tty");
    spec.m_bCloseStdin = false;
    spec.m_strStdin.clear();
    CChildProcess brimload;
    ASSERT_TRUE(brimload.Start(spec));
    ASSERT_TRUE(brimload.WaitForStdout(ENTER, 20000)) << brimload.Stdout() << brimload.Stderr();
    ASSERT_EQ(kill(brimload.Pid(), SIGINT), 0);
    const CProcessResult result = brimload.Wait(5000);
    EXPECT_FALSE(result.m_bTimedOut);
    EXPECT_EQ(result.m_nExitStatus, bUpgraded ? 0 : 1) << result.Describe();
    EXPECT_EQ(result.m_strStderr.find("interrupted"), std::string::npos) << result.m_strStderr;
    EXPECT_EQ(result.m_strStderr.find("transfer was stopped"), std::string::npos) << result.m_strStderr;
    if (bUpgraded) ExpectSimContent();
  }
  // One record each, as the run ended: nothing was recorded again by the stop.
  const std::vector<nlohmann::json> records = ReadLogRecords(strLog);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["outcome"], "success");
  EXPECT_EQ(records[1]["outcome"], "open_failed");
}

TEST_F(EndToEndSerial, PortHeldByAnotherProgramIsSaidToBeInUse) {
  m_folder.WriteFile("fw.bin", Firmware(10));
  StartSim({});
  // Another program holds the line the way brimload itself does.
  const int nFd = open(m_folder.PathOf("tty").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(nFd, 0);
  ASSERT_EQ(flock(nFd, LOCK_EX | LOCK_NB), 0);
  CProcessResult result = RunBrimload({"fw.bin", "-COM3"});
  close(nFd);
  EXPECT_EQ(result.m_nExitStatus, 1);
  EXPECT_NE(result.m_strStdout.find("Failure !!! - Couldn't open Com3 Port.\n"), std::string::npos);
  EXPECT_NE(result.m_strStderr.find(": in use by another program\n"), std::string::npos) << result.m_strStderr;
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

// A HeaderReply that comes garbled is named as malformed, not as a refusal;
// standard output and the exit status are those of any failed upgrade.
TEST_F(EndToEndSerial, GarbledHeaderReplyIsNamedMalformed) {
  m_folder.WriteFile("fw.bin", Firmware(3000));
  CPtyPeer terminal(3);
  CProcessSpec spec = BrimloadSpec({"fw.bin", "-COM3"});
  spec.m_environment = {"BRIMLOAD_COM3=" + terminal.SlavePath()};
  CChildProcess brimload;
  ASSERT_TRUE(brimload.Start(spec));
  // The time-stamp request is refused; the firmware's header gets status 1,
  // result 0 and a wrong checksum.
  ASSERT_EQ(terminal.Read(HEADER_FRAME_SIZE, 20000), HostHeaderFrame(CMD_REQUEST, TIME_STAMP_RECORD_SIZE));
  terminal.Write(TerminalHeaderReply(0, 0));
  ASSERT_EQ(terminal.Read(HEADER_FRAME_SIZE, 20000), HostHeaderFrame(CMD_FIRMWARE, 3000));
  std::vector<uint8_t> garbled = TerminalHeaderReply(1, 0);
  garbled.back() ^= 0x40;
  terminal.Write(garbled);
  const CProcessResult result = brimload.Wait(20000);
  EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
  EXPECT_EQ(result.m_strStdout, "\nStart to download file:fw.bin\n" + PORT_LINE + "\nFailure !!! - Upgrade fail!!\n" + ENTER);
  EXPECT_EQ(WithoutLinesStarting(result.m_strStderr, "brimload: note: "),
            "brimload: the terminal's answer to the firmware header was malformed: check that a KT-7R is on this "
            "port and the cable is sound, then retry\n");
}

// A firmware or image larger than the memory the process may have fails as a
// file that cannot be read does, and standard error says why. A real address-
// space limit on the real program, and a sparse file of 1.5 GiB.
TEST_F(EndToEndSerial, FileLargerThanTheMemoryLeftIsNamedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space at start: under an address-space limit "
                  "the program could not start at all";
#endif
  constexpr uint64_t HUGE_LENGTH = 1536ull << 20;
  constexpr uint64_t ADDRESS_SPACE_LIMIT = 900000ull * 1024;
  struct CCase {
    const char* pszFolder;
    bool bPackage;
    const char* pszHugeName;
    std::string strStdout;
  };
  const std::vector<CCase> cases = {
      // Read before the port is opened: nothing reaches the terminal.
      {"alone", false, "fw.bin", "\nStart to download file:alone/fw.bin\n\nFailure !!! - Upgrade fail!!\n" + ENTER},
      {"ipl", true, "System1.bin", "IPL.bin is not exist\n"},
      {"kernel", true, "fw.bin", "Kernel.bin is not exist\n"},
  };
  for (const CCase& c : cases) {
    const std::string strFolder = std::string(c.pszFolder) + "/";
    m_folder.WriteFile(strFolder + "fw.bin", Firmware(3000));
    if (c.bPackage) {
      m_folder.WriteFile(strFolder + "System1.bin", Firmware(10));
      m_folder.WriteFile(strFolder + "System2.bin", Firmware(20));
    }
    std::filesystem::resize_file(m_folder.PathOf(strFolder + c.pszHugeName), HUGE_LENGTH);
    CProcessSpec spec = BrimloadSpec({strFolder + "fw.bin", "-COM3"});
    spec.m_nAddressSpaceLimit = ADDRESS_SPACE_LIMIT;
    const CProcessResult result = RunProcess(spec);
    ASSERT_FALSE(result.m_bTimedOut) << c.pszFolder << result.Describe();
    EXPECT_EQ(result.m_nExitStatus, 1) << c.pszFolder << result.Describe();
    EXPECT_EQ(result.m_strStdout, c.strStdout) << c.pszFolder;
    EXPECT_EQ(result.m_strStderr, "brimload: cannot read " + strFolder + c.pszHugeName + ": out of memory for its " +
                                      std::to_string(HUGE_LENGTH) + " bytes\n")
        << c.pszFolder;
    EXPECT_EQ(m_folder.PackageNames(c.pszFolder), std::vector<std::string>{}) << c.pszFolder;
  }
}

// True once the process's main thread is in a write to its standard output
// (its next dot, into a full pipe), waiting at most nTimeoutMs.
bool MainThreadBlockedWritingStandardOutput(pid_t nPid, int nTimeoutMs) {
  const std::string strWrite = std::to_string(SYS_write) + " 0x1 ";
  for (int nWaited = 0; nWaited < nTimeoutMs; nWaited += 10) {
    std::ifstream syscall("/proc/" + std::to_string(nPid) + "/syscall");
    std::string strLine;
    if (std::getline(syscall, strLine) && strLine.rfind(strWrite, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A second signal inside the first one's grace ends the run by itself: the
// first ending is held back (the main thread is stuck writing a dot to a full
// standard output, so the ending thread waits out its grace), and the second
// removes the package, records the upgrade under way and exits with its own status.
TEST_F(EndToEndSerial, SecondSignalInTheGraceRemovesThePackageAndRecordsTheUpgrade) {
  const std::vector<uint8_t> ipl = Firmware(1001), boot = Firmware(2050), kernel = Firmware(200 * 1024);
  m_folder.WriteFile("fw/System1.bin", ipl);
  m_folder.WriteFile("fw/System2.bin", boot);
  m_folder.WriteFile("fw/kernel.bin", kernel);
  const std::vector<uint8_t> package = ExpectedPackage({ipl, boot, kernel});
  const uint64_t nPackageBlocks = (package.size() + 1023) / 1024;
  StartSim({"--baud", "115200"});
  CHeldPipe output;
  ASSERT_TRUE(output.IsValid());
  const std::string strLog = m_folder.PathOf("upgrades.log");
  CProcessSpec spec = BrimloadSpec({"--log", strLog, "fw/kernel.bin", "-COM3"});
  spec.m_bCloseStdin = false;
  spec.m_strStdin.clear();
  spec.m_nStdoutFd = output.WriteEnd();
  CChildProcess brimload;
  ASSERT_TRUE(brimload.Start(spec));
  ASSERT_TRUE(output.ReadUntil(PORT_LINE + "...", 20000)) << brimload.Stderr();
  ASSERT_EQ(m_folder.PackageNames("fw"), std::vector<std::string>{"temp5424"});
  ASSERT_TRUE(output.Fill());
  ASSERT_TRUE(MainThreadBlockedWritingStandardOutput(brimload.Pid(), 20000));

  ASSERT_EQ(kill(brimload.Pid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_FALSE(brimload.Ended(0)) << "the first signal's ending did not wait out its grace: "
                                  << brimload.Wait(0).Describe();
  ASSERT_EQ(kill(brimload.Pid(), SIGTERM), 0);
  ASSERT_TRUE(brimload.Ended(5000)) << "still running after the second signal";
  const CProcessResult result = brimload.Wait(0);
  EXPECT_EQ(result.m_nExitStatus, 128 + SIGTERM) << result.Describe();
  EXPECT_NE(result.m_strStderr.find("brimload: SIGTERM again: ended at once; 1 upgrade under way recorded as interrupted; "
                                        "upgrade again: Com3\n"),
            std::string::npos)
      << result.m_strStderr;
  EXPECT_EQ(m_folder.PackageNames("fw"), std::vector<std::string>{});
  EXPECT_TRUE(m_folder.Exists("fw/kernel.bin"));
  const std::vector<nlohmann::json> records = ReadLogRecords(strLog);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "interrupted") << records[0];
  EXPECT_EQ(records[0]["reason"], "interrupted by SIGTERM a second time, at once") << records[0];
  EXPECT_EQ(records[0]["package"], true);
  // What was being sent, and the blocks the transfer had reached: some, far from all.
  EXPECT_EQ(records[0]["sent"]["sha256"], ReferenceSha256(package)) << records[0];
  EXPECT_EQ(records[0]["sent"]["size"], package.size()) << records[0];
  EXPECT_GE(records[0]["blocks"].get<uint64_t>(), 1u) << records[0];
  EXPECT_LT(records[0]["blocks"].get<uint64_t>(), nPackageBlocks) << records[0];
}

// A log that cannot take its record (its file system full) leaves the upgrade
// as it was, but not the exit status: standard error names the log and why.
TEST_F(EndToEndSerial, LogThatCannotBeWrittenMakesTheStatusOne) {
  const std::vector<uint8_t> firmware = Firmware(3000);
  m_folder.WriteFile("fw.bin", firmware);
  const std::string strLog = m_folder.WriteFile("upgrades.log", std::string(4096, '#'));
  StartSim({});
  CProcessSpec spec = BrimloadSpec({"--log", strLog, "fw.bin", "-COM3"});
  spec.m_nFileSizeLimit = 4096;
  const CProcessResult result = RunProcess(spec);
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  EXPECT_EQ(result.m_nSignal, 0) << result.Describe();
  EXPECT_NE(result.m_strStdout.find("\nSuccess !!!\n" + ENTER), std::string::npos) << result.m_strStdout;
  EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
  EXPECT_NE(result.m_strStderr.find("cannot write the log " + strLog + ": "), std::string::npos) << result.m_strStderr;
  EXPECT_NE(result.m_strStderr.find(std::strerror(EFBIG)), std::string::npos) << result.m_strStderr;
  ExpectSimContent();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), firmware);
  EXPECT_EQ(ReadWholeFile(strLog).size(), 4096u);
}

// Two terminals upgraded at once from one firmware folder: each gets the
// package built from its own kernel, and neither run touches the other's.
TEST_F(EndToEndSerial, RunsSharingAFirmwareFolderEachSendTheirOwnPackage) {
  const std::vector<uint8_t> ipl = Firmware(1001), boot = Firmware(2050), kernelA = Firmware(3000);
  std::vector<uint8_t> kernelB = Firmware(4003);
  std::reverse(kernelB.begin(), kernelB.end());
  m_folder.WriteFile("fw/System1.bin", ipl);
  m_folder.WriteFile("fw/System2.bin", boot);
  m_folder.WriteFile("fw/A.bin", kernelA);
  m_folder.WriteFile("fw/B.bin", kernelB);

  // A run killed while it talks to its terminal leaves its package behind.
  {
    CPtyPeer silentTerminal(3);
    CProcessSpec spec = BrimloadSpec({"fw/A.bin", "-COM3"});
    spec.m_environment = {"BRIMLOAD_COM3=" + silentTerminal.SlavePath()};
    CChildProcess killed;
    ASSERT_TRUE(killed.Start(spec));
    ASSERT_EQ(silentTerminal.Read(HEADER_FRAME_SIZE, 20000).size(), HEADER_FRAME_SIZE);
    ASSERT_EQ(kill(killed.Pid(), SIGKILL), 0);
    EXPECT_EQ(killed.Wait(20000).m_nSignal, SIGKILL);
  }
  ASSERT_EQ(m_folder.PackageNames("fw"), std::vector<std::string>{"temp5424"});

  // Terminal A sends a long reply to the time-stamp request at the wire's
  // pace: run B builds, sends and removes its package while run A has yet to
  // read its own.
  auto pSimA = LaunchSim("a.tty", "a.received", {"--baud", "115200", "--reply-length", "16000"});
  auto pSimB = LaunchSim("b.tty", "b.received", {});
  CChildProcess runA;
  ASSERT_TRUE(runA.Start(BrimloadSpec({"fw/A.bin", "-COM3"}, "a.tty")));
  ASSERT_TRUE(runA.WaitForStdout(PORT_LINE + ".", 20000)) << runA.Stdout() << runA.Stderr();
  const CProcessResult resultB = RunProcess(BrimloadSpec({"fw/B.bin", "-COM3"}, "b.tty"));
  const CProcessResult resultA = runA.Wait(60000);

  for (const CProcessResult* pResult : {&resultA, &resultB}) {
    EXPECT_EQ(pResult->m_nExitStatus, 0) << pResult->Describe();
    const std::string strEnd = "\nSuccess !!!\n" + ENTER;
    EXPECT_TRUE(pResult->m_strStdout.size() > strEnd.size() &&
                pResult->m_strStdout.compare(pResult->m_strStdout.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
        << pResult->m_strStdout;
  }
  EXPECT_EQ(resultA.m_strStderr.find(" is taken"), std::string::npos) << resultA.m_strStderr;
  EXPECT_NE(resultA.m_strStderr.find("brimload: package fw/temp5424 joins fw/System1.bin"), std::string::npos)
      << resultA.m_strStderr;
  // B found A's package alive under the first name.
  EXPECT_EQ(resultB.m_strStderr.rfind("brimload: fw/temp5424 is taken; the package is fw/temp5424.2\n", 0), 0u)
      << resultB.m_strStderr;
  for (auto* pSim : {pSimA.get(), pSimB.get()}) {
    const CProcessResult sim = pSim->Wait(15000);
    EXPECT_EQ(sim.m_nExitStatus, 0) << sim.m_strStdout << sim.m_strStderr;
  }
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("a.received")), ExpectedPackage({ipl, boot, kernelA}));
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("b.received")), ExpectedPackage({ipl, boot, kernelB}));
  EXPECT_EQ(m_folder.PackageNames("fw"), std::vector<std::string>{});
}

// Whatever holds the package's name and is no package left by an ended run is
// left as it is: the run builds and sends its package under the next name and
// removes only that.
struct COccupiedNameCase {
  const char* pszName;
  std::function<void(const CTempFolder&)> occupy;  // puts something at fw/temp5424
};

void PrintTo(const COccupiedNameCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndToEndOccupiedName : public EndToEndSerial, public testing::WithParamInterface<COccupiedNameCase> {};

TEST_P(EndToEndOccupiedName, PackageGoesUnderTheNextNameAndTheOccupantStays) {
  const std::vector<uint8_t> ipl = Firmware(10), boot = Firmware(20), kernel = Firmware(3000);
  const std::vector<uint8_t> victim = {'m', 'i', 'n', 'e'};
  m_folder.WriteFile("fw/System1.bin", ipl);
  m_folder.WriteFile("fw/System2.bin", boot);
  m_folder.WriteFile("fw/kernel.bin", kernel);
  m_folder.WriteFile("victim", victim);
  GetParam().occupy(m_folder);
  const auto eOccupant = std::filesystem::symlink_status(m_folder.PathOf("fw/temp5424")).type();

  StartSim({});
  const CProcessResult result = RunBrimload({"fw/kernel.bin", "-COM3"});
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_NE(result.m_strStdout.find("\nSuccess !!!\n" + ENTER), std::string::npos) << result.m_strStdout;
  EXPECT_EQ(result.m_strStderr.rfind("brimload: fw/temp5424 is taken; the package is fw/temp5424.2\n", 0), 0u)
      << result.m_strStderr;
  ExpectSimContent();
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), ExpectedPackage({ipl, boot, kernel}));
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("victim")), victim);
  EXPECT_EQ(ReadWholeFile(m_folder.PathOf("fw/kernel.bin")), kernel);
  EXPECT_EQ(std::filesystem::symlink_status(m_folder.PathOf("fw/temp5424")).type(), eOccupant);
  EXPECT_EQ(m_folder.PackageNames("fw"), std::vector<std::string>{"temp5424"});
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, EndToEndOccupiedName,
    testing::Values(
        COccupiedNameCase{"SymbolicLinkToAnotherFile",
                          [](const CTempFolder& folder) {
                            std::filesystem::create_symlink("../victim", folder.PathOf("fw/temp5424"));
                          }},
        COccupiedNameCase{"HardLinkToAnotherFile",
                          [](const CTempFolder& folder) {
                            std::filesystem::create_hard_link(folder.PathOf("victim"), folder.PathOf("fw/temp5424"));
                          }},
        COccupiedNameCase{"SymbolicLinkToTheKernel",
                          [](const CTempFolder& folder) {
                            std::filesystem::create_symlink("kernel.bin", folder.PathOf("fw/temp5424"));
                          }},
        COccupiedNameCase{"Folder", [](const CTempFolder& folder) { folder.MakeFolder("fw/temp5424"); }},
        COccupiedNameCase{"Fifo",
                          [](const CTempFolder& folder) {
                            ASSERT_EQ(mkfifo(folder.PathOf("fw/temp5424").c_str(), 0600), 0);
                          }}),
    [](const testing::TestParamInfo<COccupiedNameCase>& info) { return info.param.pszName; });

// Entries that are no regular file, given as the firmware or as an image: never
// read, never waited on. The firmware alone fails the run before the terminal
// is contacted; an image ends the package build as a missing one does.
enum EOddPlace { ODD_FIRMWARE_ALONE, ODD_IPL_IMAGE, ODD_BOOT_IMAGE, ODD_KERNEL_IMAGE };
enum EOddKind { ODD_FIFO, ODD_CHARACTER_DEVICE, ODD_FOLDER };

class EndToEndOddFile : public EndToEndSerial, public testing::WithParamInterface<std::tuple<EOddPlace, EOddKind>> {};

TEST_P(EndToEndOddFile, IsRefusedWithoutHangingAndLeavesNoPackage) {
  const auto [ePlace, eKind] = GetParam();
  m_folder.WriteFile("fw.bin", Firmware(100));
  if (ePlace != ODD_FIRMWARE_ALONE) {
    m_folder.WriteFile("System1.bin", Firmware(10));
    m_folder.WriteFile("System2.bin", Firmware(20));
  }
  const char* pszOddName = ePlace == ODD_IPL_IMAGE ? "System1.bin" : ePlace == ODD_BOOT_IMAGE ? "System2.bin" : "fw.bin";
  const std::string strOddPath = m_folder.PathOf(pszOddName);
  std::filesystem::remove(strOddPath);
  const char* pszKind = "";
  switch (eKind) {
    case ODD_FIFO:
      ASSERT_EQ(mkfifo(strOddPath.c_str(), 0600), 0);
      pszKind = "a FIFO";
      break;
    case ODD_CHARACTER_DEVICE:
      std::filesystem::create_symlink("/dev/zero", strOddPath);
      pszKind = "a character device";
      break;
    case ODD_FOLDER:
      m_folder.MakeFolder(pszOddName);
      pszKind = "a folder";
      break;
  }

  std::string strExpectedStdout;
  switch (ePlace) {
    case ODD_FIRMWARE_ALONE:
      StartSim({});
      // The port is never opened: no port line, not even the time-stamp request.
      strExpectedStdout = "\nStart to download file:fw.bin\n\nFailure !!! - Upgrade fail!!\n" + ENTER;
      break;
    case ODD_IPL_IMAGE: strExpectedStdout = "IPL.bin is not exist\n"; break;
    case ODD_BOOT_IMAGE: strExpectedStdout = "BOOT.bin is not exist\n"; break;
    case ODD_KERNEL_IMAGE: strExpectedStdout = "Kernel.bin is not exist\n"; break;
  }
  CProcessSpec spec = BrimloadSpec({"fw.bin", "-COM3"});
  spec.m_nTimeoutMs = 20000;
  const CProcessResult result = RunProcess(spec);
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  EXPECT_EQ(result.m_strStdout, strExpectedStdout);
  EXPECT_EQ(result.m_nExitStatus, 1);
  EXPECT_EQ(result.m_strStderr, "brimload: " + std::string(pszOddName) + " is " + pszKind + ", not a regular file\n");
  EXPECT_EQ(m_folder.PackageNames(), std::vector<std::string>{});
}

std::string OddFileCaseName(const testing::TestParamInfo<std::tuple<EOddPlace, EOddKind>>& info) {
  static const char* const PLACES[] = {"FirmwareAlone", "IplImage", "BootImage", "KernelImage"};
  static const char* const KINDS[] = {"Fifo", "CharacterDevice", "Folder"};
  return std::string(PLACES[std::get<0>(info.param)]) + KINDS[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(PlacesAndKinds, EndToEndOddFile,
                         testing::Combine(testing::Values(ODD_FIRMWARE_ALONE, ODD_IPL_IMAGE, ODD_BOOT_IMAGE,
                                                          ODD_KERNEL_IMAGE),
                                          testing::Values(ODD_FIFO, ODD_CHARACTER_DEVICE, ODD_FOLDER)),
                         OddFileCaseName);

// --sha256: the digest of what is sent (the package when the images lie
// beside the firmware) upgrades, in either letter case, as a run without it
// does; any other is refused before the port is opened: the terminal receives
// nothing, and no package is left behind.
enum EPinnedDigest { PIN_SENT, PIN_FILE_ALONE, PIN_OTHER };

struct CPinCase {
  const char* pszName;
  bool bPackage;  // System1.bin and System2.bin beside the firmware
  EPinnedDigest ePinned;
  bool bUpperCase;
};

void PrintTo(const CPinCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndToEndSerialPin : public EndToEndSerial, public testing::WithParamInterface<CPinCase> {};

TEST_P(EndToEndSerialPin, SendsOnlyTheFirmwareOfThatDigest) {
  const CPinCase& c = GetParam();
  const std::vector<uint8_t> ipl = Firmware(1001), boot = Firmware(2050), kernel = Firmware(3000);
  m_folder.WriteFile("fw/kernel.bin", kernel);
  if (c.bPackage) {
    m_folder.WriteFile("fw/System1.bin", ipl);
    m_folder.WriteFile("fw/System2.bin", boot);
  }
  const std::vector<uint8_t> sent = c.bPackage ? ExpectedPackage({ipl, boot, kernel}) : kernel;
  const std::string strSent = ReferenceSha256(sent);
  std::string strPinned = c.ePinned == PIN_SENT ? strSent
                          : c.ePinned == PIN_FILE_ALONE ? ReferenceSha256(kernel)
                                                        : ReferenceSha256(Firmware(3001));
  if (c.bUpperCase)
    std::transform(strPinned.begin(), strPinned.end(), strPinned.begin(), [](char ch) { return std::toupper(ch); });
  StartSim({});
  const CProcessResult result = RunBrimload({"--sha256", strPinned, "fw/kernel.bin", "-COM3"});
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  if (c.ePinned == PIN_SENT) {
    EXPECT_EQ(result.m_strStdout, "\nStart to download file:fw/kernel.bin\n" + PORT_LINE +
                                      std::string(1 + (sent.size() + 1023) / 1024, '.') + "\nSuccess !!!\n" + ENTER);
    EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
    EXPECT_EQ(result.m_strStderr.find("SHA-256"), std::string::npos) << result.m_strStderr;
    ExpectSimContent();
    EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), sent);
  } else {
    EXPECT_EQ(result.m_strStdout, "\nFirmware differs : fw/kernel.bin\n------------------------------------------\n"
                                  "Failure !!! - Hit <Enter> to continue.\n");
    EXPECT_EQ(result.m_nExitStatus, 2);
    std::string strLower = strPinned;
    std::transform(strLower.begin(), strLower.end(), strLower.begin(), [](char ch) { return std::tolower(ch); });
    const std::string strWhose =
        c.bPackage ? "the SHA-256 of its package (with fw/System1.bin and fw/System2.bin) is " : "its SHA-256 is ";
    EXPECT_NE(result.m_strStderr.find("brimload: fw/kernel.bin: " + strWhose + strSent + " but --sha256 asks for " +
                                      strLower + ": not sent\n"),
              std::string::npos)
        << result.m_strStderr;
    // The file's own digest given for a package: said so.
    EXPECT_EQ(result.m_strStderr.find("--sha256 gives the SHA-256 of fw/kernel.bin alone") != std::string::npos,
              c.bPackage && c.ePinned == PIN_FILE_ALONE)
        << result.m_strStderr;
    kill(m_pSim->Pid(), SIGTERM);
    const CProcessResult sim = m_pSim->Wait(10000);
    EXPECT_EQ(sim.m_strStdout.find("upgrade 1"), std::string::npos) << sim.m_strStdout;
    EXPECT_FALSE(m_folder.Exists("received.bin"));
  }
  EXPECT_EQ(m_folder.PackageNames("fw"), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Digests, EndToEndSerialPin,
    testing::Values(CPinCase{"FileItsOwnDigest", false, PIN_SENT, false},
                    CPinCase{"FileItsOwnDigestUpperCase", false, PIN_SENT, true},
                    CPinCase{"FileAnotherDigest", false, PIN_OTHER, false},
                    CPinCase{"PackageItsDigest", true, PIN_SENT, false},
                    CPinCase{"PackageTheFileAlonesDigest", true, PIN_FILE_ALONE, false},
                    CPinCase{"PackageAnotherDigestUpperCase", true, PIN_OTHER, true}),
    [](const testing::TestParamInfo<CPinCase>& info) { return info.param.pszName; });

}  // namespace
