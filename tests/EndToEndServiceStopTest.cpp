// The real brimload stopped as a service manager, a CI job or `docker run -i`
// stops it: a stop signal, standard input a pipe that never sends (or
// /dev/null), standard output a pipe, no terminal. In every mode the process
// ends without waiting for anybody, its standard output as a run given Enter
// prints it; a station's upgrades under way each leave a record, and
// --finish-within bounds them. USB terminals are kt7r-sim --usb-bus through
// the test stand-ins of hidapi and libudev.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/LogRecords.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

using nlohmann::json;

const std::string ENTER = "Hit <Enter> to continue.\n";
constexpr int EVENT_WAIT_MS = 30000;
// After the signal: far beyond any ending, short of a wait for Enter.
constexpr int HANG_BOUND_MS = 10000;
constexpr const char* NO_PORT = "/nonexistent/brimload-com-missing";

std::vector<uint8_t> Firmware(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i * 11 + i / 241);
  return data;
}

size_t Occurrences(const std::string& strText, const std::string& strPart) {
  size_t nCount = 0;
  for (size_t n = 0; (n = strText.find(strPart, n)) != std::string::npos; n += strPart.size()) ++nCount;
  return nCount;
}

std::string SerialList(int nTerminals) {
  std::string strList;
  for (int i = 0; i < nTerminals; ++i) strList += std::string(i == 0 ? "" : ",") + static_cast<char>('A' + i);
  return strList;
}

// Standard input /dev/null, as a service manager gives it: run in the child before exec.
void StdinFromDevNull() {
  const int nFd = open("/dev/null", O_RDONLY);
  if (nFd > 0) {
    dup2(nFd, STDIN_FILENO);
    close(nFd);
  }
}

class EndToEndServiceStop : public testing::Test {
 protected:
  void SetUp() override { m_folder.WriteFile("fw.bin", Firmware(3000)); }
  void TearDown() override {
    if (m_pSim) StopSim();
  }

  // kt7r-sim playing nTerminals terminals (A, B, ...) on a bus in the test's folder.
  void StartSim(int nTerminals, std::vector<std::string> options = {}) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--usb-bus", m_folder.PathOf("bus"), "--out", m_folder.MakeFolder("received"), "--usb",
                        SerialList(nTerminals)};
    spec.m_arguments.insert(spec.m_arguments.end(), options.begin(), options.end());
    spec.m_bCloseStdin = false;
    m_pSim = std::make_unique<CChildProcess>();
    std::string strError;
    ASSERT_TRUE(m_pSim->Start(spec, &strError)) << strError;
    ASSERT_TRUE(m_pSim->WaitForStdout("kt7r-sim: ready on " + m_folder.PathOf("bus") + "\n", 10000))
        << m_pSim->Stderr();
  }
  // Ends the simulator; bCutFramesAllowed: a transfer that was cut may cut a frame short.
  CProcessResult StopSim(bool bCutFramesAllowed = false) {
    kill(m_pSim->Pid(), SIGTERM);
    CProcessResult sim = m_pSim->Wait(10000);
    m_pSim.reset();
    if (bCutFramesAllowed && sim.m_nExitStatus == 1) {
      EXPECT_EQ(Occurrences(sim.m_strStderr, "HOST DEVIATION: "), Occurrences(sim.m_strStderr, " cut short: "))
          << sim.Describe();
    } else {
      EXPECT_EQ(sim.m_nExitStatus, 0) << sim.Describe();
    }
    return sim;
  }
  // Waits, bounded, until each of the first nTerminals has been opened for
  // its upgrade (its second open, after the listing's), then a moment more:
  // the transfers are under way.
  void WaitUnderWay(int nTerminals) {
    for (int i = 0; i < nTerminals; ++i) {
      const std::string strOpened = std::string(1, static_cast<char>('A' + i)) + ": opened by";
      for (int nTry = 0; nTry < EVENT_WAIT_MS / 20 && Occurrences(m_pSim->Stdout(), strOpened) < 2; ++nTry)
        usleep(20 * 1000);
      ASSERT_GE(Occurrences(m_pSim->Stdout(), strOpened), 2u) << m_pSim->Stdout();
    }
    usleep(300 * 1000);
  }

  // brimload in the test's folder; its standard input a pipe kept open that
  // never sends, or /dev/null.
  std::unique_ptr<CChildProcess> Start(std::vector<std::string> arguments, bool bStdinDevNull = false) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = std::move(arguments);
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"KT7R_SIM_BUS=" + m_folder.PathOf("bus"),
                          std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR,
                          std::string("BRIMLOAD_COM3=") + NO_PORT};
    spec.m_bCloseStdin = false;
    if (bStdinDevNull) spec.m_pfnBeforeExec = StdinFromDevNull;
    auto pChild = std::make_unique<CChildProcess>();
    std::string strError;
    EXPECT_TRUE(pChild->Start(spec, &strError)) << strError;
    return pChild;
  }
  // The same run given Enter (the end of input) at once: what it prints and its status.
  CProcessResult RunGivenEnter(std::vector<std::string> arguments) {
    std::unique_ptr<CChildProcess> pChild = Start(std::move(arguments));
    pChild->CloseStdin();
    return pChild->Wait(EVENT_WAIT_MS);
  }
  // The signal, then the run must end by itself within the bound.
  CProcessResult StopRun(CChildProcess& run, int nSignal) {
    EXPECT_EQ(kill(run.Pid(), nSignal), 0);
    EXPECT_TRUE(run.Ended(HANG_BOUND_MS)) << "still running " << HANG_BOUND_MS << " ms after the signal:\n"
                                          << run.Stdout() << run.Stderr();
    return run.Wait(0);
  }

  CTempFolder m_folder;
  std::unique_ptr<CChildProcess> m_pSim;
};

// Where in the run the signal comes.
enum EStopPoint {
  STOP_AT_PROMPT,       // its Enter prompt is printed: the run is over
  STOP_MID_TRANSFER,    // the upgrades are under way
  STOP_STATION_IDLE,    // a station with nothing under way
};

struct CStopCase {
  const char* pszName;
  std::vector<std::string> arguments;
  int nTerminals;          // on the bus; 0: no bus
  EStopPoint eStopPoint;
  int nSignal;
};

void PrintTo(const CStopCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndToEndStopSignal : public EndToEndServiceStop, public testing::WithParamInterface<CStopCase> {};

// Each mode, the signal at its prompt or while it works, standard input a
// pipe that never sends: the process ends by itself, with the status and the
// standard output a run given Enter has (a run that the signal interrupts:
// 128 + the signal, what it printed until then).
TEST_P(EndToEndStopSignal, EndsWithoutWaitingAndPrintsWhatItPrintsWhenGivenEnter) {
  const CStopCase& c = GetParam();
  const bool bWatch = std::find(c.arguments.begin(), c.arguments.end(), "--watch") != c.arguments.end();
  // Slow enough to be under way when the signal comes, quick enough to finish after it.
  if (c.eStopPoint == STOP_MID_TRANSFER) m_folder.WriteFile("fw.bin", Firmware(32 * 1024));
  if (c.nTerminals > 0) StartSim(c.nTerminals, {"--report-ms", c.eStopPoint == STOP_MID_TRANSFER ? "2" : "0"});
  // A station's stop ends it; the others' reference is a run given Enter.
  CProcessResult reference;
  if (!bWatch) {
    reference = RunGivenEnter(c.arguments);
    ASSERT_FALSE(reference.m_bTimedOut) << reference.Describe();
    ASSERT_NE(reference.m_strStdout.find(ENTER), std::string::npos) << reference.Describe();
  }

  std::unique_ptr<CChildProcess> pRun = Start(c.arguments);
  switch (c.eStopPoint) {
    case STOP_AT_PROMPT: ASSERT_TRUE(pRun->WaitForStdout(ENTER, EVENT_WAIT_MS)) << pRun->Stdout(); break;
    case STOP_MID_TRANSFER: WaitUnderWay(c.nTerminals); break;
    case STOP_STATION_IDLE: ASSERT_TRUE(pRun->WaitForStdout("Upgraded: KT-7R-A\n", EVENT_WAIT_MS)); break;
  }
  const CProcessResult run = StopRun(*pRun, c.nSignal);
  ASSERT_FALSE(run.m_bTimedOut);
  EXPECT_EQ(run.m_nSignal, 0) << run.Describe();
  const bool bInterrupted = c.eStopPoint == STOP_MID_TRANSFER && !bWatch &&
                            std::find(c.arguments.begin(), c.arguments.end(), "--parallel") == c.arguments.end();
  if (bWatch) {
    // The station's end, as ever: the counts, and nothing waits.
    EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
    const std::string strCounts = "Upgraded: 1  Failed: 0\n";
    ASSERT_GE(run.m_strStdout.size(), strCounts.size()) << run.Describe();
    EXPECT_EQ(run.m_strStdout.substr(run.m_strStdout.size() - strCounts.size()), strCounts) << run.m_strStdout;
    EXPECT_EQ(Occurrences(run.m_strStdout, "Upgraded: KT-7R-A\n"), 1u) << run.m_strStdout;
  } else if (bInterrupted) {
    // Cut where it was: what it printed until then, and no outcome.
    EXPECT_EQ(run.m_nExitStatus, 128 + c.nSignal) << run.Describe();
    EXPECT_EQ(reference.m_strStdout.rfind(run.m_strStdout, 0), 0u) << run.m_strStdout;
    EXPECT_EQ(run.m_strStdout.find("Completed!!!"), std::string::npos) << run.m_strStdout;
  } else {
    EXPECT_EQ(run.m_nExitStatus, reference.m_nExitStatus) << run.Describe();
    EXPECT_EQ(run.m_strStdout, reference.m_strStdout);
  }
  if (m_pSim) StopSim(bInterrupted);
}

std::vector<CStopCase> StopCases() {
  const std::vector<CStopCase> modes = {
      {"ComPortAtItsPrompt", {"fw.bin", "-COM3"}, 0, STOP_AT_PROMPT, 0},
      {"RejectedArgumentAtItsPrompt", {"--bogus", "fw.bin", "-USB"}, 0, STOP_AT_PROMPT, 0},
      {"UsageTextAtItsPrompt", {"fw.bin"}, 0, STOP_AT_PROMPT, 0},
      {"UsbAtItsPrompt", {"fw.bin", "-USB"}, 1, STOP_AT_PROMPT, 0},
      {"UsbMidTransfer", {"fw.bin", "-USB"}, 1, STOP_MID_TRANSFER, 0},
      {"SerialNumberAtItsPrompt", {"--serial", "A", "fw.bin", "-USB"}, 1, STOP_AT_PROMPT, 0},
      {"ParallelAtItsPrompt", {"--parallel", "fw.bin", "-USB"}, 1, STOP_AT_PROMPT, 0},
      {"ParallelMidTransfer", {"--parallel", "fw.bin", "-USB"}, 1, STOP_MID_TRANSFER, 0},
      {"ParallelMidTransferWithinABound", {"--parallel", "--finish-within", "60", "fw.bin", "-USB"}, 1,
       STOP_MID_TRANSFER, 0},
      {"WatchMidTransfer", {"--watch", "fw.bin", "-USB"}, 1, STOP_MID_TRANSFER, 0},
      {"WatchIdle", {"--watch", "fw.bin", "-USB"}, 1, STOP_STATION_IDLE, 0},
  };
  std::vector<CStopCase> cases;
  for (int nSignal : {SIGTERM, SIGINT})
    for (CStopCase c : modes) {
      c.nSignal = nSignal;
      cases.push_back(c);
    }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Modes, EndToEndStopSignal, testing::ValuesIn(StopCases()),
                         [](const testing::TestParamInfo<CStopCase>& info) {
                           return std::string(info.param.pszName) + (info.param.nSignal == SIGTERM ? "Sigterm" : "Sigint");
                         });

class EndToEndServiceStopEight : public EndToEndServiceStop, public testing::WithParamInterface<bool> {};

// A service manager's SIGTERM while eight terminals are under way, standard
// input /dev/null or a pipe that never sends: every upgrade finishes and
// leaves its own record, the station its end line, and the process ends with
// the station's status (0: every terminal upgraded) and its texts.
TEST_P(EndToEndServiceStopEight, ParallelLeavesEightRecordsAndTheEndLine) {
  constexpr int TERMINALS = 8;
  m_folder.WriteFile("fw.bin", Firmware(32 * 1024));
  StartSim(TERMINALS, {"--report-ms", "2"});
  const std::string strLog = m_folder.PathOf("upgrades.log");
  std::unique_ptr<CChildProcess> pRun = Start({"--parallel", "--log", strLog, "fw.bin", "-USB"}, GetParam());
  WaitUnderWay(TERMINALS);
  ASSERT_FALSE(WaitForLogRecords(strLog, 1, 0)) << "an upgrade ended before the signal";
  const CProcessResult run = StopRun(*pRun, SIGTERM);
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  const std::string strEnd = "Completed!!!\n" + ENTER;
  ASSERT_GE(run.m_strStdout.size(), strEnd.size());
  EXPECT_EQ(run.m_strStdout.substr(run.m_strStdout.size() - strEnd.size()), strEnd) << run.m_strStdout;
  EXPECT_EQ(Occurrences(run.m_strStdout, "USB Port:KT-7R-"), static_cast<size_t>(TERMINALS)) << run.m_strStdout;
  EXPECT_EQ(run.m_strStdout.find("Failure"), std::string::npos) << run.m_strStdout;

  const std::vector<json> records = ReadLogRecords(strLog);
  ASSERT_EQ(records.size(), static_cast<size_t>(TERMINALS));
  std::vector<std::string> serials;
  for (const json& record : records) {
    EXPECT_EQ(record["outcome"], "success") << record;
    serials.push_back(record["port"]["serial"]);
  }
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"A", "B", "C", "D", "E", "F", "G", "H"}));
  const std::vector<json> session = ReadSessionRecords(strLog);
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[1]["event"], "station_end") << session[1];
  EXPECT_EQ(session[1]["stop"], "SIGTERM") << session[1];
  EXPECT_EQ(session[1]["upgrades"]["success"], TERMINALS) << session[1];
  StopSim();
}

INSTANTIATE_TEST_SUITE_P(Stdin, EndToEndServiceStopEight, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "DevNull" : "PipeThatNeverSends";
                         });

class EndToEndFinishWithin : public EndToEndServiceStop, public testing::WithParamInterface<const char*> {};

// --finish-within 1 and terminals far from through: a moment after the
// bound the station cuts them, names them, records each as interrupted,
// writes its end line and ends with its status (1: terminals not upgraded).
TEST_P(EndToEndFinishWithin, CutsWhatIsUnderWayAtTheBoundAndEndsTheStation) {
  const std::string strMode = GetParam();
  constexpr int TERMINALS = 3;
  // Many seconds at this pace.
  m_folder.WriteFile("fw.bin", Firmware(256 * 1024));
  StartSim(TERMINALS, {"--report-ms", "2"});
  const std::string strLog = m_folder.PathOf("upgrades.log");
  std::unique_ptr<CChildProcess> pRun = Start({strMode, "--finish-within", "1", "--log", strLog, "fw.bin", "-USB"});
  WaitUnderWay(TERMINALS);
  ASSERT_EQ(kill(pRun->Pid(), SIGTERM), 0);
  ASSERT_TRUE(pRun->WaitForStderr("the upgrades under way finish: ", EVENT_WAIT_MS)) << pRun->Stderr();
  ASSERT_FALSE(pRun->Ended(500)) << "cut before the bound";
  ASSERT_TRUE(pRun->Ended(HANG_BOUND_MS)) << "not cut at the bound:\n" << pRun->Stderr();
  const CProcessResult run = pRun->Wait(0);
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();

  // The cut, named as a second signal names it.
  const std::string strCut = "brimload: SIGTERM: not finished within 1 s: cut short; 3 upgrades under way recorded "
                             "as interrupted; upgrade again: ";
  const size_t nCut = run.m_strStderr.find(strCut);
  ASSERT_NE(nCut, std::string::npos) << run.m_strStderr;
  const std::string strCutLine = run.m_strStderr.substr(nCut, run.m_strStderr.find('\n', nCut) - nCut);
  for (const char* pszName : {"KT-7R-A", "KT-7R-B", "KT-7R-C"})
    EXPECT_NE(strCutLine.find(pszName), std::string::npos) << strCutLine;
  EXPECT_NE(run.m_strStderr.find("brimload: 3 terminals: 0 upgraded, 3 FAILED: "), std::string::npos)
      << run.m_strStderr;
  // A cut terminal says no reason of its own: its closed link is none.
  EXPECT_EQ(run.m_strStderr.find("brimload: KT-7R-"), std::string::npos) << run.m_strStderr;
  // Each terminal's end on standard output, as its form says it; nothing waits.
  if (strMode == "--watch") {
    for (const char* pszName : {"KT-7R-A", "KT-7R-B", "KT-7R-C"})
      EXPECT_EQ(Occurrences(run.m_strStdout, std::string("Interrupted: ") + pszName + "\n"), 1u) << run.m_strStdout;
    const std::string strCounts = "Upgraded: 0  Failed: 3\n";
    ASSERT_GE(run.m_strStdout.size(), strCounts.size());
    EXPECT_EQ(run.m_strStdout.substr(run.m_strStdout.size() - strCounts.size()), strCounts) << run.m_strStdout;
  } else {
    EXPECT_EQ(Occurrences(run.m_strStdout, "\nFailure !!! - Upgrade fail!!\n"), 3u) << run.m_strStdout;
    const std::string strEnd = "Completed!!!\n" + ENTER;
    ASSERT_GE(run.m_strStdout.size(), strEnd.size());
    EXPECT_EQ(run.m_strStdout.substr(run.m_strStdout.size() - strEnd.size()), strEnd) << run.m_strStdout;
  }

  const std::vector<json> records = ReadLogRecords(strLog);
  ASSERT_EQ(records.size(), static_cast<size_t>(TERMINALS));
  for (const json& record : records) {
    EXPECT_EQ(record["outcome"], "interrupted") << record;
    EXPECT_EQ(record["reason"], "interrupted by SIGTERM: not finished within 1 s") << record;
    EXPECT_GT(record["blocks"], 0) << record;
    EXPECT_LT(record["blocks"], 256) << record;
  }
  const std::vector<json> session = ReadSessionRecords(strLog);
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[1]["event"], "station_end") << session[1];
  EXPECT_EQ(session[1]["stop"], "SIGTERM") << session[1];
  EXPECT_EQ(session[1]["upgrades"]["interrupted"], TERMINALS) << session[1];
  EXPECT_EQ(session[1]["terminals"]["failed"], TERMINALS) << session[1];
  EXPECT_TRUE(m_folder.PackageNames().empty());
  StopSim(true);
}

INSTANTIATE_TEST_SUITE_P(Stations, EndToEndFinishWithin, testing::Values("--parallel", "--watch"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param + 2) == "parallel" ? "Parallel" : "Watch";
                         });

// Within the bound a second signal still ends the program at once, each
// upgrade under way recorded as cut by it.
TEST_F(EndToEndServiceStop, SecondSignalWithinTheBoundEndsAtOnce) {
  m_folder.WriteFile("fw.bin", Firmware(256 * 1024));
  StartSim(2, {"--report-ms", "2"});
  const std::string strLog = m_folder.PathOf("upgrades.log");
  std::unique_ptr<CChildProcess> pRun = Start({"--watch", "--finish-within", "60", "--log", strLog, "fw.bin", "-USB"});
  WaitUnderWay(2);
  ASSERT_EQ(kill(pRun->Pid(), SIGTERM), 0);
  ASSERT_TRUE(pRun->WaitForStderr("the upgrades under way finish: ", EVENT_WAIT_MS)) << pRun->Stderr();
  const CProcessResult run = StopRun(*pRun, SIGTERM);
  EXPECT_EQ(run.m_nExitStatus, 128 + SIGTERM) << run.Describe();
  EXPECT_NE(run.m_strStderr.find("brimload: SIGTERM again: ended at once; 2 upgrades under way recorded as "
                                 "interrupted; upgrade again: "),
            std::string::npos)
      << run.m_strStderr;
  const std::vector<json> records = ReadLogRecords(strLog);
  ASSERT_EQ(records.size(), 2u);
  for (const json& record : records) EXPECT_EQ(record["reason"], "interrupted by SIGTERM a second time, at once");
  StopSim(true);
}

}  // namespace
