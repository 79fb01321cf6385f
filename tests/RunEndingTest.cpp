// How a run of the real brimload ends when the world around it misbehaves:
// a stop signal mid-transfer, a second one while the ending is stuck, a standard output that goes away, standard
// descriptors closed from the start, and too few file descriptors. And how the
// ending itself records the upgrades under way whose own threads are held.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/firmware/Firmware.h"
#include "app/stop/InterruptWatch.h"
#include "app/upgrade/TerminalUpgrade.h"
#include "link/PortKinds.h"
#include "link/TerminalLink.h"
#include "platform/WakeSignal.h"
#include "protocol/Frames.h"
#include "support/HeldPipe.h"
#include "support/LogRecords.h"
#include "support/ProcessRunner.h"
#include "support/SimUsbDevices.h"
#include "support/TempFolder.h"
#include "support/UsbRunFixture.h"

namespace {

std::vector<uint8_t> Firmware(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 253);
  return data;
}

class RunEnding : public testing::Test {
 protected:
  void SetUp() override {
    m_folder.WriteFile("fw/System1.bin", Firmware(1001));
    m_folder.WriteFile("fw/System2.bin", Firmware(2050));
  }

  void StartSim(std::vector<std::string> options = {}) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--link", m_folder.PathOf("tty"), "--out", m_folder.PathOf("received.bin"), "--count", "1"};
    spec.m_arguments.insert(spec.m_arguments.end(), options.begin(), options.end());
    spec.m_bCloseStdin = false;
    std::string strError;
    m_pSim = std::make_unique<CChildProcess>();
    ASSERT_TRUE(m_pSim->Start(spec, &strError)) << strError;
    ASSERT_TRUE(m_pSim->WaitForStdout("kt7r-sim: ready", 10000)) << m_pSim->Stderr();
  }

  // brimload on the simulator's line as COM3, from the test's folder.
  CProcessSpec BrimloadSpec(std::vector<std::string> arguments) const {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = std::move(arguments);
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"BRIMLOAD_COM3=" + m_folder.PathOf("tty"), "BRIMLOAD=" BRIMLOAD_BINARY};
    spec.m_strStdin = "\n";
    spec.m_nTimeoutMs = 60000;
    return spec;
  }

  // The same through the shell, for what only a shell sets up: closed
  // descriptors, a pipe, a descriptor limit. $BRIMLOAD is the binary.
  CProcessSpec ShellSpec(const std::string& strScript) const {
    CProcessSpec spec = BrimloadSpec({"-c", strScript});
    spec.m_strBinary = "/bin/bash";
    return spec;
  }

  // The simulator saw no deviation in the host's frames and got the whole upgrade.
  void ExpectReceivedWhole(const std::vector<uint8_t>& expected) {
    CProcessResult sim = m_pSim->Wait(15000);
    EXPECT_EQ(sim.m_nExitStatus, 0) << sim.m_strStdout << sim.m_strStderr;
    EXPECT_EQ(ReadWholeFile(m_folder.PathOf("received.bin")), expected);
  }

  CTempFolder m_folder;
  std::unique_ptr<CChildProcess> m_pSim;
};

struct CSignalCase {
  const char* pszName;
  int nSignal;
  bool bAtEnterPrompt;  // else during the transfer
};

void PrintTo(const CSignalCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class RunEndingSignal : public RunEnding, public testing::WithParamInterface<CSignalCase> {};

// The run stops, closes the link, removes its package, says so on standard
// error, waits for no Enter and ends with 128 + the signal. At the Enter
// prompt the run is over: it ends with its own status, and claims nothing.
TEST_P(RunEndingSignal, StopsTheRunRemovesThePackageAndEndsWithTheSignalsStatus) {
  const CSignalCase& c = GetParam();
  m_folder.WriteFile("fw/kernel.bin", Firmware(c.bAtEnterPrompt ? 3000 : 200 * 1024));
  // Paced like a real line, so that the transfer takes many seconds.
  StartSim({"--baud", "115200"});
  CProcessSpec spec = BrimloadSpec({"fw/kernel.bin", "-COM3"});
  spec.m_bCloseStdin = false;  // Enter is never pressed
  spec.m_strStdin.clear();
  CChildProcess brimload;
  ASSERT_TRUE(brimload.Start(spec));
  const std::string strAwaited = c.bAtEnterPrompt ? "Hit <Enter> to continue.\n" : "...";
  ASSERT_TRUE(brimload.WaitForStdout(strAwaited, 20000)) << brimload.Stdout() << brimload.Stderr();
  ASSERT_EQ(kill(brimload.Pid(), c.nSignal), 0);

  ASSERT_TRUE(brimload.Ended(5000)) << "still running after the signal: " << brimload.Stdout();
  CProcessResult result = brimload.Wait(0);
  EXPECT_EQ(result.m_nSignal, 0);
  EXPECT_EQ(result.m_nExitStatus, c.bAtEnterPrompt ? 0 : 128 + c.nSignal) << result.Describe();
  EXPECT_EQ(result.m_strStderr.find(std::string("interrupted by ") + c.pszName) != std::string::npos,
            !c.bAtEnterPrompt)
      << result.m_strStderr;
  if (!c.bAtEnterPrompt) {
    EXPECT_EQ(result.m_strStdout.find("Success"), std::string::npos) << result.m_strStdout;
    EXPECT_EQ(result.m_strStdout.find("Failure"), std::string::npos) << result.m_strStdout;
  }
  EXPECT_FALSE(m_folder.Exists("fw/temp5424"));
  EXPECT_TRUE(m_folder.Exists("fw/kernel.bin"));
}

INSTANTIATE_TEST_SUITE_P(Signals, RunEndingSignal,
                         testing::Values(CSignalCase{"SIGINT", SIGINT, false}, CSignalCase{"SIGTERM", SIGTERM, false},
                                         CSignalCase{"SIGHUP", SIGHUP, false},
                                         CSignalCase{"SIGTERM", SIGTERM, true}),
                         [](const testing::TestParamInfo<CSignalCase>& info) {
                           return std::string(info.param.pszName) + (info.param.bAtEnterPrompt ? "AtEnterPrompt" : "");
                         });

struct CStuckCase {
  const char* pszName;
  bool bAtEnterPrompt;  // else blocked writing a dot of the transfer
};

void PrintTo(const CStuckCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class RunEndingStuck : public RunEnding, public testing::WithParamInterface<CStuckCase> {};

// With standard output and error both full pipes that nobody reads (a screen
// stopped with Ctrl-S), the first signal still ends the program within a
// bound, with 128 + that signal (at the Enter prompt, the run's own status)
// and its package removed: its words to a screen that takes nothing are given
// up, not waited for.
TEST_P(RunEndingStuck, FirstSignalEndsTheProgramWhateverTheEndingIsStuckIn) {
  const CStuckCase& c = GetParam();
  m_folder.WriteFile("fw/kernel.bin", Firmware(c.bAtEnterPrompt ? 3000 : 200 * 1024));
  StartSim({"--baud", "115200"});
  CHeldPipe output, error;
  ASSERT_TRUE(output.IsValid() && error.IsValid());
  CProcessSpec spec = BrimloadSpec({"fw/kernel.bin", "-COM3"});
  spec.m_bCloseStdin = false;  // Enter is never pressed
  spec.m_strStdin.clear();
  spec.m_nStdoutFd = output.WriteEnd();
  spec.m_nStderrFd = error.WriteEnd();
  CChildProcess brimload;
  ASSERT_TRUE(brimload.Start(spec));
  // Standard error has said all it says before these; every later write blocks.
  ASSERT_TRUE(output.ReadUntil(c.bAtEnterPrompt ? "Hit <Enter> to continue.\n" : "...", 20000));
  ASSERT_TRUE(output.Fill());
  ASSERT_TRUE(error.Fill());

  ASSERT_EQ(kill(brimload.Pid(), SIGINT), 0);
  ASSERT_TRUE(brimload.Ended(5000)) << "still running after the signal";
  CProcessResult result = brimload.Wait(0);
  EXPECT_EQ(result.m_nSignal, 0);
  EXPECT_EQ(result.m_nExitStatus, c.bAtEnterPrompt ? 0 : 128 + SIGINT);
  EXPECT_FALSE(m_folder.Exists("fw/temp5424"));
  EXPECT_TRUE(m_folder.Exists("fw/kernel.bin"));
}

INSTANTIATE_TEST_SUITE_P(Stuck, RunEndingStuck,
                         testing::Values(CStuckCase{"WritingStandardOutput", false},
                                         CStuckCase{"AtEnterPrompt", true}),
                         [](const testing::TestParamInfo<CStuckCase>& info) { return info.param.pszName; });

// Where the upgrades' own threads are held: each waits there for a release
// that never comes before the process ends.
class CHold {
 public:
  void Arrive() {
    std::unique_lock lock(m_mutex);
    ++m_nHeld;
    m_cv.notify_all();
    m_cv.wait_for(lock, std::chrono::seconds(60), [this] { return m_bReleased; });
  }
  bool WaitForHeld(int nCount, std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    return m_cv.wait_for(lock, wait, [&] { return m_nHeld >= nCount; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_nHeld = 0;
  bool m_bReleased = false;
};

// An upgrade's voice that holds its thread once the terminal has accepted the
// firmware's first block, as a write that blocks or a slow thread would.
class CHeldVoice : public CUpgradeVoice, public CTransferObserver {
 public:
  explicit CHeldVoice(CHold& hold) : m_hold(hold) {}
  void Say(const std::string&) override {}
  CTransferObserver* Observer() override { return this; }
  void OnTransferStart(int nCode, uint32_t) override { m_bFirmware = nCode == CMD_FIRMWARE; }
  void OnBlockWritten(bool) override {}
  void OnBlockAccepted(uint32_t) override {
    if (m_bFirmware) m_hold.Arrive();
  }

 private:
  CHold& m_hold;
  bool m_bFirmware = false;
};

struct CHeldCase {
  const char* pszName;
  std::vector<int> signals;  // sent in turn, each once the one before is taken
  bool bStation;             // the first SIGINT only stops a station
  int nStatus;
  const char* pszReason;  // each record's
  const char* pszSaid;    // on standard error
};

void PrintTo(const CHeldCase& c, std::ostream* pOut) { *pOut << c.pszName; }

// The ending, in a child process of the test's, with upgrades under way whose
// own threads are held: the ending itself writes each one's record, exactly
// once, as interrupted with the block it reached, and ends the process.
class RunEndingHeldDeathTest : public UsbRunFixture, public testing::WithParamInterface<CHeldCase> {
 protected:
  static constexpr int TERMINALS = 2;
  // Past this, a child still running has waited for the held threads.
  static constexpr int ENDING_WAIT_MS = 10000;
  static constexpr int EXIT_NOT_HELD = 3;
  static constexpr int EXIT_NOT_ENDED = 4;

  // The child: the stop signals taken, as the main function does first; the
  // upgrades held; then the signals, sent to the process.
  void EndWhileHeld(const CHeldCase& c) {
    CInterruptWatch watch(m_stop);
    CWakeSignal stationWake;
    if (c.bStation) m_stop.SetStationWake(&stationWake);
    std::vector<std::unique_ptr<CSimUsbTerminal>> terminals;
    for (const char* pszSerial : {"A", "B"})
      terminals.push_back(std::make_unique<CSimUsbTerminal>(
          m_bus, TerminalSpec(std::string("/dev/hidraw-") + pszSerial, L"KT-7R",
                              std::wstring(pszSerial, pszSerial + 1))));
    std::string strReason;
    const std::shared_ptr<const CFirmware> pFirmware = ReadFirmware(m_plan, true, strReason);
    CTerminalLink listing(m_bus);
    if (pFirmware == nullptr || listing.EnumerateTerminals() != TERMINALS) std::_Exit(EXIT_NOT_HELD);
    CHold hold;
    std::vector<std::unique_ptr<CHeldVoice>> voices;
    std::vector<std::unique_ptr<CTerminalUpgrade>> upgrades;
    for (const CTerminalInfo& info : listing.GetTerminals()) {
      CUpgradeTarget target;
      target.m_nPortKind = PORT_USB;
      target.m_info = info;
      voices.push_back(std::make_unique<CHeldVoice>(hold));
      upgrades.push_back(std::make_unique<CTerminalUpgrade>(Context(), pFirmware, target));
      CTerminalUpgrade& upgrade = *upgrades.back();
      CHeldVoice& voice = *voices.back();
      if (!upgrade.Start([&upgrade, &voice] { upgrade.Run(voice); })) std::_Exit(EXIT_NOT_HELD);
    }
    if (!hold.WaitForHeld(TERMINALS, std::chrono::seconds(20))) std::_Exit(EXIT_NOT_HELD);
    std::thread([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ENDING_WAIT_MS));
      std::_Exit(EXIT_NOT_ENDED);
    }).detach();
    for (size_t n = 0; n < c.signals.size(); ++n) {
      kill(getpid(), c.signals[n]);
      // The station's stop taken before the next signal, which would merge with it.
      for (int nTry = 0; nTry < 1000 && c.bStation && n == 0 && m_stop.StationStopSignal() == 0; ++nTry)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // What the station's main thread does at its next check.
    EndWhenInterrupted(m_stop, ENDING_WAIT_MS);
    std::_Exit(EXIT_NOT_ENDED);
  }
};

TEST_P(RunEndingHeldDeathTest, EndingRecordsEveryUpgradeUnderWayWhoseThreadIsHeld) {
  const CHeldCase& c = GetParam();
  EXPECT_EXIT(EndWhileHeld(c), testing::ExitedWithCode(c.nStatus), c.pszSaid);
  const std::vector<nlohmann::json> records = Records();
  EXPECT_EQ(records.size(), static_cast<size_t>(TERMINALS));
  for (const char* pszSerial : {"A", "B"}) {
    const std::vector<nlohmann::json> ofSerial = RecordsOf(pszSerial);
    ASSERT_EQ(ofSerial.size(), 1u) << pszSerial;
    EXPECT_EQ(ofSerial[0]["outcome"], "interrupted") << ofSerial[0];
    EXPECT_EQ(ofSerial[0]["reason"], c.pszReason) << ofSerial[0];
    EXPECT_EQ(ofSerial[0]["blocks"], 1) << ofSerial[0];
  }
}

// A hang-up, which the station's main thread ends as an interruption (the
// links closed first), and a station's second Ctrl-C, which ends it at once.
INSTANTIATE_TEST_SUITE_P(
    Endings, RunEndingHeldDeathTest,
    testing::Values(CHeldCase{"HangUp", {SIGHUP}, true, 128 + SIGHUP, "interrupted by SIGHUP",
                              "brimload: interrupted by SIGHUP"},
                    CHeldCase{"SecondCtrlC", {SIGINT, SIGINT}, true, 128 + SIGINT,
                              "interrupted by SIGINT a second time, at once",
                              "2 upgrades under way recorded as interrupted"}),
    [](const testing::TestParamInfo<CHeldCase>& info) { return info.param.pszName; });

// A closed standard output never stops an upgrade under way.
TEST_F(RunEnding, StandardOutputThatGoesAwayDoesNotStopTheUpgrade) {
  const std::vector<uint8_t> firmware = Firmware(40 * 1024);
  m_folder.WriteFile("plain/fw.bin", firmware);
  StartSim();
  CProcessResult result = RunProcess(
      ShellSpec("\"$BRIMLOAD\" plain/fw.bin -COM3 </dev/null | head -c 20 >/dev/null; echo \"status ${PIPESTATUS[0]}\""));
  EXPECT_EQ(result.m_strStdout, "status 0\n") << result.Describe();
  ExpectReceivedWhole(firmware);
}

// Whatever standard descriptor is closed at start, nothing printed reaches the
// terminal's line: the simulator sees only frames.
TEST_F(RunEnding, ClosedStandardDescriptorsNeverLeadOutputOntoTheLine) {
  const std::vector<uint8_t> firmware = Firmware(5000);
  m_folder.WriteFile("plain/fw.bin", firmware);
  for (const char* pszRedirection : {">&-", "<&-", "2>&-", "<&- >&- 2>&-"}) {
    SCOPED_TRACE(pszRedirection);
    StartSim();
    CProcessResult result = RunProcess(ShellSpec(std::string("exec \"$BRIMLOAD\" plain/fw.bin -COM3 ") + pszRedirection));
    EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
    ExpectReceivedWhole(firmware);
  }
}

// However few descriptors the process may have, every run ends in bounded
// time with an outcome: never a hang, never a crash, never a package left.
TEST_F(RunEnding, EveryDescriptorLimitEndsWithAnOutcome) {
  m_folder.WriteFile("fw/kernel.bin", Firmware(5000));
  for (int nLimit = 4; nLimit <= 13; ++nLimit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(nLimit));
    StartSim();
    // Descriptors that the test's own runner left open are closed first: the
    // limit is to leave brimload exactly nLimit - 3 of its own.
    CProcessSpec spec = ShellSpec(
        "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && [ -e \"$f\" ] && eval \"exec $n>&-\"; done; "
        "ulimit -n " + std::to_string(nLimit) + " && exec \"$BRIMLOAD\" fw/kernel.bin -COM3");
    spec.m_nTimeoutMs = 40000;
    // LeakSanitizer needs descriptors of its own at exit; the sanitizer builds
    // check leaks everywhere else.
    spec.m_environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    CProcessResult result = RunProcess(spec);
    ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
    EXPECT_EQ(result.m_nSignal, 0) << result.Describe();
    const std::string& strOut = result.m_strStdout;
    if (result.m_nExitStatus == 0) {
      EXPECT_NE(strOut.find("\nSuccess !!!\n"), std::string::npos) << result.Describe();
    } else {
      EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
      // A failed package build ends with its own message, any other failure
      // with an outcome line; either way standard error says why.
      const bool bBuildFailed = strOut.find("create Fail\n") != std::string::npos ||
                                strOut.find(" is not exist\n") != std::string::npos;
      EXPECT_TRUE(bBuildFailed || strOut.find("Failure !!! - ") != std::string::npos) << result.Describe();
      EXPECT_NE(result.m_strStderr.find("brimload: "), std::string::npos) << result.Describe();
    }
    EXPECT_FALSE(m_folder.Exists("fw/temp5424"));
    m_pSim.reset();
  }
}

}  // namespace
