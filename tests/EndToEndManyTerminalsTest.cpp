// The real brimload upgrading several USB terminals at once (--parallel) and
// as a station (--watch), against kt7r-sim --usb-bus through the test
// stand-ins of hidapi and libudev; real signals, a second process sharing the
// log, and the log's SHA-256 values checked with sha256sum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/posix/PseudoTerminal.h"
#include "protocol/Timeouts.h"
#include "support/LogRecords.h"
#include "support/HttpClient.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"
#include "support/TerminalScreen.h"

namespace {

using nlohmann::json;

const std::string ENTER = "Hit <Enter> to continue.\n";
const std::string COMPLETED = "Completed!!!\n" + ENTER;
constexpr int EVENT_WAIT_MS = 30000;

std::vector<uint8_t> Firmware(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return data;
}

// The digest sha256sum gives, independently of the program's own library.
std::string Sha256Sum(const std::string& strPath) {
  CProcessSpec spec;
  spec.m_strBinary = "/usr/bin/sha256sum";
  spec.m_arguments = {strPath};
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  return result.m_strStdout.substr(0, result.m_strStdout.find(' '));
}

size_t Occurrences(const std::string& strText, const std::string& strPart) {
  size_t nCount = 0;
  for (size_t n = 0; (n = strText.find(strPart, n)) != std::string::npos; n += strPart.size()) ++nCount;
  return nCount;
}

// A simulated bus with its terminals, served by kt7r-sim in a folder of its own.
class CSimBus {
 public:
  CSimBus(const CTempFolder& folder, const std::string& strName, std::vector<std::string> arguments)
      : m_strBus(folder.PathOf(strName)), m_strOut(folder.MakeFolder(strName + ".received")) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--usb-bus", m_strBus, "--out", m_strOut};
    spec.m_arguments.insert(spec.m_arguments.end(), arguments.begin(), arguments.end());
    spec.m_bCloseStdin = false;
    std::string strError;
    EXPECT_TRUE(m_sim.Start(spec, &strError)) << strError;
    m_bReady = m_sim.WaitForStdout("kt7r-sim: ready on " + m_strBus + "\n", 10000);
    EXPECT_TRUE(m_bReady) << m_sim.Stderr();
  }
  ~CSimBus() {
    if (!m_bStopped) Stop();
  }

  // Plugs in or unplugs a terminal, as a person at the hub does.
  void Command(const std::string& strLine) { m_sim.SendStdin(strLine + "\n"); }
  // Ends the simulator: its verdict on the host's frames is no deviation,
  // unless bCutFramesAllowed: a run ended mid-transfer may cut a frame short.
  CProcessResult Stop(bool bCutFramesAllowed = false) {
    m_bStopped = true;
    kill(m_sim.Pid(), SIGTERM);
    CProcessResult result = m_sim.Wait(10000);
    if (bCutFramesAllowed && result.m_nExitStatus == 1) {
      EXPECT_EQ(Occurrences(result.m_strStderr, "HOST DEVIATION: "),
                Occurrences(result.m_strStderr, " cut short: "))
          << result.Describe();
    } else {
      EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
    }
    return result;
  }
  std::vector<uint8_t> Received(const std::string& strSerial) const {
    return ReadWholeFile(m_strOut + "/" + strSerial + ".bin");
  }
  bool WasReceived(const std::string& strSerial) const {
    return access((m_strOut + "/" + strSerial + ".bin").c_str(), F_OK) == 0;
  }
  const std::string& Path() const { return m_strBus; }
  bool IsReady() const { return m_bReady; }
  std::string Stdout() { return m_sim.Stdout(); }
  // Waits, bounded, until each terminal has been opened for its upgrade (its
  // second open, after the listing's).
  void WaitOpenedForUpgrade(std::initializer_list<const char*> serials, int nTimeoutMs) {
    for (const char* pszSerial : serials)
      for (int nTry = 0; nTry < nTimeoutMs / 50 && Occurrences(Stdout(), std::string(pszSerial) + ": opened by") < 2;
           ++nTry)
        usleep(50 * 1000);
  }

 private:
  std::string m_strBus;
  std::string m_strOut;
  CChildProcess m_sim;
  bool m_bReady = false;
  bool m_bStopped = false;
};

// A terminal screen whose output is stopped while the terminals are under way
// (as Ctrl-S stops it): the program's writes to it block.
class CStoppedScreen {
 public:
  CStoppedScreen() {
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    // The program's standard output and error.
    if (m_pty.Create() && ioctl(m_pty.MasterFd(), TIOCSWINSZ, &size) == 0)
      m_nSlaveFd = open(m_pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~CStoppedScreen() {
    if (m_nSlaveFd < 0) return;
    tcflow(m_nSlaveFd, TCOON);
    close(m_nSlaveFd);
  }
  CStoppedScreen(const CStoppedScreen&) = delete;
  CStoppedScreen& operator=(const CStoppedScreen&) = delete;

  bool IsReady() const { return m_nSlaveFd >= 0; }
  int SlaveFd() const { return m_nSlaveFd; }
  // Reads the screen until it shows every text, at most nTimeoutMs.
  bool ReadUntilShown(const std::vector<std::string>& texts, int nTimeoutMs) {
    auto shown = [&] {
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& strText) { return m_strShown.find(strText) != std::string::npos; });
    };
    for (int nWaited = 0; !shown() && nWaited < nTimeoutMs; nWaited += 20) ReadFor(20);
    return shown();
  }
  // Stops the output; what was on its way to the screen is read.
  bool Stop() {
    if (tcflow(m_nSlaveFd, TCOOFF) != 0) return false;
    while (ReadFor(100) > 0) {
    }
    return true;
  }
  // What reached the screen within nMs: its byte count.
  size_t ReadFor(int nMs) {
    pollfd fd{m_pty.MasterFd(), POLLIN, 0};
    if (poll(&fd, 1, nMs) <= 0) return 0;
    char ab[4096];
    const ssize_t n = read(m_pty.MasterFd(), ab, sizeof ab);
    if (n <= 0) return 0;
    m_strShown.append(ab, static_cast<size_t>(n));
    return static_cast<size_t>(n);
  }
  const std::string& Shown() const { return m_strShown; }

 private:
  CPseudoTerminal m_pty;
  int m_nSlaveFd = -1;
  std::string m_strShown;
};

class EndToEndManyTerminals : public testing::Test {
 protected:
  void SetUp() override {
    m_firmware = Firmware(3000);
    m_strFirmware = m_folder.WriteFile("fw.bin", m_firmware);
    m_strLog = m_folder.PathOf("upgrades.log");
  }

  // brimload in the test's folder on the bus, its standard input kept open.
  std::unique_ptr<CChildProcess> Start(const CSimBus& bus, std::vector<std::string> arguments) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = std::move(arguments);
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"KT7R_SIM_BUS=" + bus.Path(), std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR};
    spec.m_bCloseStdin = false;
    auto pChild = std::make_unique<CChildProcess>();
    std::string strError;
    EXPECT_TRUE(pChild->Start(spec, &strError)) << strError;
    return pChild;
  }
  // A run that ends by waiting for Enter: given it (the end of input) once asked.
  CProcessResult RunToEnter(const CSimBus& bus, std::vector<std::string> arguments) {
    std::unique_ptr<CChildProcess> pChild = Start(bus, std::move(arguments));
    EXPECT_TRUE(pChild->WaitForStdout(ENTER, EVENT_WAIT_MS)) << pChild->Stdout();
    pChild->CloseStdin();
    return pChild->Wait(EVENT_WAIT_MS);
  }

  std::string Dots() const { return "." + std::string((m_firmware.size() + 1023) / 1024, '.'); }
  std::string UpgradedText(const std::string& strSerial) const {
    return "USB Port:KT-7R-" + strSerial + "\n" + Dots() + "\n";
  }
  // Standard output of a --parallel run is the start, the terminals' texts
  // each whole in some order, and the end.
  void ExpectTextsWhole(const std::string& strOut, std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    do {
      std::string strExpected = "\nStart to download file:fw.bin\n";
      for (const std::string& strText : texts) strExpected += strText;
      if (strExpected + COMPLETED == strOut) return;
    } while (std::next_permutation(texts.begin(), texts.end()));
    ADD_FAILURE() << "not the terminals' texts, each whole:\n" << strOut;
  }
  // Every record of a successful upgrade names what was sent as sha256sum sees it.
  void ExpectSentDigests(const std::vector<json>& records) {
    const std::string strSha256 = Sha256Sum(m_strFirmware);
    for (const json& record : records) {
      if (record["outcome"] != "success") continue;
      EXPECT_EQ(record["sent"]["sha256"], strSha256) << record;
      EXPECT_EQ(record["sent"]["size"], m_firmware.size()) << record;
    }
  }
  static std::vector<json> OfSerial(const std::vector<json>& records, const std::string& strSerial) {
    std::vector<json> found;
    for (const json& record : records)
      if (record["port"].value("serial", "") == strSerial) found.push_back(record);
    return found;
  }

  CTempFolder m_folder;
  std::vector<uint8_t> m_firmware;
  std::string m_strFirmware;
  std::string m_strLog;
};

TEST_F(EndToEndManyTerminals, ParallelThreeTerminalsOneRefusing) {
  CSimBus bus(m_folder, "bus", {"--usb", "A,B,C", "--for", "B", "--refuse-header"});
  ASSERT_TRUE(bus.IsReady());
  const CProcessResult run = RunToEnter(bus, {"--parallel", "--log", m_strLog, "fw.bin", "-USB"});
  ExpectTextsWhole(run.m_strStdout,
                   {UpgradedText("A"), "USB Port:KT-7R-B\n.\nFailure !!! - Upgrade fail!!\n", UpgradedText("C")});
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();
  bus.Stop();
  EXPECT_EQ(bus.Received("A"), m_firmware);
  EXPECT_EQ(bus.Received("C"), m_firmware);
  EXPECT_FALSE(bus.WasReceived("B"));

  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 3u);
  for (const char* pszSerial : {"A", "C"}) EXPECT_EQ(OfSerial(records, pszSerial).at(0)["outcome"], "success");
  EXPECT_EQ(OfSerial(records, "B").at(0)["outcome"], "failed");
  ExpectSentDigests(records);
}

TEST_F(EndToEndManyTerminals, ParallelOneUnpluggedMidTransferWhileTwoFinish) {
  CSimBus bus(m_folder, "bus", {"--usb", "A,B,C", "--unplug-after", "B:1"});
  ASSERT_TRUE(bus.IsReady());
  const CProcessResult run = RunToEnter(bus, {"--parallel", "--log", m_strLog, "fw.bin", "-USB"});
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();
  EXPECT_NE(run.m_strStderr.find("brimload: KT-7R-B: the USB terminal was unplugged during the transfer: plug it in "
                                 "again and upgrade it again\n"),
            std::string::npos)
      << run.m_strStderr;
  bus.Stop();
  EXPECT_EQ(bus.Received("A"), m_firmware);
  EXPECT_EQ(bus.Received("C"), m_firmware);
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(OfSerial(records, "B").at(0)["reason"],
            "the USB terminal was unplugged during the transfer: plug it in again and upgrade it again");
  ExpectSentDigests(records);
}

// Ctrl-C stops --parallel as it stops a station: the first names the
// upgrades under way and lets them finish, a second cuts them, names each one
// cut, records it as interrupted and removes the package.
TEST_F(EndToEndManyTerminals, ParallelFirstCtrlCNamesTheUpgradesUnderWaySecondCutsThem) {
  m_firmware = Firmware(256 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  m_folder.WriteFile("System1.bin", Firmware(100));
  m_folder.WriteFile("System2.bin", Firmware(200));
  CSimBus bus(m_folder, "bus", {"--usb", "A,B,C", "--report-ms", "5"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--parallel", "--log", m_strLog, "fw.bin", "-USB"});
  // Every terminal is under way once each has been opened for its upgrade.
  bus.WaitOpenedForUpgrade({"A", "B", "C"}, EVENT_WAIT_MS);
  usleep(300 * 1000);
  kill(pRun->Pid(), SIGINT);
  ASSERT_TRUE(pRun->WaitForStderr("the upgrades under way finish: ", EVENT_WAIT_MS)) << pRun->Stderr();
  ASSERT_FALSE(pRun->Ended(300)) << "the first Ctrl-C lets the upgrades finish";
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(5000);
  EXPECT_FALSE(run.m_bTimedOut);
  EXPECT_EQ(run.m_nExitStatus, 130) << run.Describe();
  const size_t nFinish = run.m_strStderr.find("brimload: SIGINT: no new terminals; the upgrades under way finish: ");
  const size_t nCut = run.m_strStderr.find("brimload: SIGINT again: ended at once; 3 upgrades under way recorded as "
                                           "interrupted; upgrade again: ");
  ASSERT_NE(nFinish, std::string::npos) << run.m_strStderr;
  ASSERT_NE(nCut, std::string::npos) << run.m_strStderr;
  for (size_t nLine : {nFinish, nCut}) {
    const std::string strLine = run.m_strStderr.substr(nLine, run.m_strStderr.find('\n', nLine) - nLine);
    for (const char* pszName : {"KT-7R-A", "KT-7R-B", "KT-7R-C"})
      EXPECT_NE(strLine.find(pszName), std::string::npos) << strLine;
  }
  EXPECT_TRUE(m_folder.PackageNames().empty());
  bus.Stop();
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 3u);
  for (const json& record : records) {
    EXPECT_EQ(record["outcome"], "interrupted") << record;
    EXPECT_EQ(record["reason"], "interrupted by SIGINT a second time, at once");
    EXPECT_EQ(record["package"], true);
    EXPECT_EQ(record["images"].size(), 3u);
  }
  for (const char* pszSerial : {"A", "B", "C"}) EXPECT_FALSE(bus.WasReceived(pszSerial)) << pszSerial;
}

// A station: two terminals at start, one plugged in later, one unplugged and
// plugged in again (upgraded twice), the others left plugged in (upgraded
// once); Ctrl-C while an upgrade is under way lets it finish, then the counts
// and the status.
TEST_F(EndToEndManyTerminals, WatchUpgradesEachPlugInOnceAndFinishesOnCtrlC) {
  // Slow enough that Ctrl-C comes while the last upgrade is under way.
  m_firmware = Firmware(48 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  CSimBus bus(m_folder, "bus", {"--usb", "A,B", "--report-ms", "2"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--watch", "--log", m_strLog, "fw.bin", "-USB"});
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 2, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  bus.Command("plug C");
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 3, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  bus.Command("unplug A");
  ASSERT_TRUE(pRun->WaitForStdout("Unplugged: ", EVENT_WAIT_MS)) << pRun->Stdout();
  bus.Command("plug A");
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 4, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  bus.Command("plug D");
  ASSERT_TRUE(pRun->WaitForStdout("Started: KT-7R-D\n", EVENT_WAIT_MS)) << pRun->Stdout();
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  EXPECT_NE(run.m_strStderr.find("brimload: SIGINT: no new terminals; the upgrades under way finish"),
            std::string::npos)
      << run.m_strStderr;
  EXPECT_EQ(Occurrences(run.m_strStdout, "Upgraded: KT-7R-A\n"), 2u) << run.m_strStdout;
  for (const char* pszSerial : {"B", "C", "D"})
    EXPECT_EQ(Occurrences(run.m_strStdout, std::string("Upgraded: KT-7R-") + pszSerial + "\n"), 1u) << run.m_strStdout;
  const std::string strCounts = "Upgraded: 5  Failed: 0\n";
  EXPECT_EQ(run.m_strStdout.substr(run.m_strStdout.size() - std::min(run.m_strStdout.size(), strCounts.size())),
            strCounts);
  EXPECT_EQ(run.m_strStdout.find("Hit <Enter>"), std::string::npos);

  const CProcessResult sim = bus.Stop();
  EXPECT_EQ(Occurrences(sim.m_strStdout, "A: firmware written to "), 2u) << sim.m_strStdout;
  for (const char* pszSerial : {"B", "C", "D"}) {
    EXPECT_EQ(Occurrences(sim.m_strStdout, std::string(pszSerial) + ": firmware written to "), 1u) << pszSerial;
    EXPECT_EQ(bus.Received(pszSerial), m_firmware) << pszSerial;
  }
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(OfSerial(records, "A").size(), 2u);
  ExpectSentDigests(records);
}

// A station pinned to its firmware's digest (given in upper case) runs as any
// station does; its start line and its records name that digest.
TEST_F(EndToEndManyTerminals, WatchPinnedToTheFirmwaresDigestUpgradesAndNamesIt) {
  CSimBus bus(m_folder, "bus", {"--usb", "A"});
  ASSERT_TRUE(bus.IsReady());
  const std::string strSha256 = Sha256Sum(m_strFirmware);
  std::string strUpper = strSha256;
  std::transform(strUpper.begin(), strUpper.end(), strUpper.begin(), [](char c) { return std::toupper(c); });
  std::unique_ptr<CChildProcess> pRun =
      Start(bus, {"--watch", "--sha256=" + strUpper, "--log", m_strLog, "fw.bin", "-USB"});
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 1, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  EXPECT_NE(run.m_strStdout.find("Upgraded: KT-7R-A\n"), std::string::npos) << run.m_strStdout;
  bus.Stop();
  EXPECT_EQ(bus.Received("A"), m_firmware);
  const std::vector<json> sessions = ReadSessionRecords(m_strLog);
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0]["event"], "station_start");
  EXPECT_EQ(sessions[0]["sent"]["sha256"], strSha256) << sessions[0];
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "success") << records[0];
  ExpectSentDigests(records);
}

// A terminal whose every open fails (a broken port or cable: EIO) beside busy
// ports: opened once per plug-in however often the bus is listed, one
// open_failed record per plug-in naming it as the system lists it, and two
// such terminals swapped at one path are two plug-ins with a record each.
TEST_F(EndToEndManyTerminals, WatchOpensATerminalThatCannotBeOpenedOncePerPlugIn) {
  CSimBus bus(m_folder, "bus", {"--usb", "A,X", "--refuse-open", "X:EIO", "--refuse-open", "Y:EIO"});
  ASSERT_TRUE(bus.IsReady());
  const std::string strPath = bus.Path() + ".dev/hidraw1";
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--watch", "--log", m_strLog, "fw.bin", "-USB"});
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 2, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  const auto tFirstOpen = std::chrono::steady_clock::now();
  // Each plug-in and unplug of B lists the bus again, while B's upgrade keeps
  // its port busy; the last round comes after a periodic listing's time, when
  // a passing cause would be tried again.
  size_t nRecords = 2;
  for (int nRound = 1; nRound <= 3; ++nRound) {
    if (nRound == 3) std::this_thread::sleep_until(tFirstOpen + std::chrono::milliseconds(WATCHER_RELIST_MS + 300));
    bus.Command("plug B");
    ASSERT_TRUE(WaitForLogRecords(m_strLog, ++nRecords, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
    bus.Command("unplug B");
    for (int nTry = 0; nTry < EVENT_WAIT_MS / 20 && Occurrences(pRun->Stdout(), "Unplugged: KT-7R-B at ") <
                                                          static_cast<size_t>(nRound);
         ++nTry)
      usleep(20 * 1000);
  }
  EXPECT_EQ(Occurrences(bus.Stdout(), "X: open by process "), 1u) << bus.Stdout();
  // Another terminal that cannot be opened, swapped in at the same path.
  bus.Command("unplug X");
  bus.Command("plug Y");
  ASSERT_TRUE(WaitForLogRecords(m_strLog, ++nRecords, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  ASSERT_TRUE(pRun->WaitForStdout("Plugged in: KT-7R-Y at " + strPath + "\n", EVENT_WAIT_MS)) << pRun->Stdout();
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(EVENT_WAIT_MS);
  // The last attempts of X and Y failed.
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();
  EXPECT_EQ(Occurrences(run.m_strStdout, "Plugged in: KT-7R-X at " + strPath + "\n"), 1u) << run.m_strStdout;
  EXPECT_EQ(Occurrences(run.m_strStdout, "Unplugged: KT-7R-X at " + strPath + "\n"), 1u) << run.m_strStdout;
  EXPECT_EQ(Occurrences(run.m_strStdout, "Not opened: KT-7R-X: "), 1u) << run.m_strStdout;
  EXPECT_EQ(Occurrences(run.m_strStdout, "Not opened: KT-7R-Y: "), 1u) << run.m_strStdout;
  EXPECT_EQ(Occurrences(run.m_strStdout, "Upgraded: KT-7R-B\n"), 3u) << run.m_strStdout;
  // The verdict names each by what to do, as its row of the board does.
  for (const char* pszSerial : {"X", "Y"})
    EXPECT_NE(run.m_strStderr.find(std::string("KT-7R-") + pszSerial + " (cannot be opened, check port and cable)"),
              std::string::npos)
        << run.m_strStderr;

  const CProcessResult sim = bus.Stop();
  for (const char* pszSerial : {"X", "Y"}) {
    EXPECT_EQ(Occurrences(sim.m_strStdout, std::string(pszSerial) + ": open by process "), 1u) << sim.m_strStdout;
    EXPECT_NE(sim.m_strStdout.find(std::string("kt7r-sim: ") + pszSerial + ": 1 open refused\n"), std::string::npos)
        << sim.m_strStdout;
  }
  const std::vector<json> records = ReadLogRecords(m_strLog);
  EXPECT_EQ(records.size(), nRecords);
  for (const char* pszSerial : {"X", "Y"}) {
    SCOPED_TRACE(pszSerial);
    const std::vector<json> ofSerial = OfSerial(records, pszSerial);
    ASSERT_EQ(ofSerial.size(), 1u);
    const json& record = ofSerial[0];
    EXPECT_EQ(record["outcome"], "open_failed") << record;
    EXPECT_EQ(record["port"]["description"], std::string("KT-7R-") + pszSerial) << record;
    EXPECT_EQ(record["port"]["device"], strPath) << record;
    const std::string strReason = record["reason"];
    EXPECT_NE(strReason.find(std::strerror(EIO)), std::string::npos) << strReason;
    EXPECT_NE(strReason.find("check the port and the cable, then replug"), std::string::npos) << strReason;
  }
}

// A terminal whose node udev has not yet given its group and mode when the
// station lists the bus (plugged in at its start, udev busy): the kernel's
// node is root's alone then, and an open would be refused and taken for the
// plug-in's. The station leaves it until udev tells its add, then upgrades it.
TEST_F(EndToEndManyTerminals, WatchWaitsForUdevToSetANewNodeUpAndUpgradesIt) {
  CSimBus bus(m_folder, "bus", {"--usb", "A", "--udev-ms", "3000"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--watch", "--log", m_strLog, "fw.bin", "-USB"});
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 1, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  EXPECT_NE(run.m_strStdout.find("Upgraded: KT-7R-A\n"), std::string::npos) << run.m_strStdout;
  EXPECT_EQ(run.m_strStdout.find("Not opened"), std::string::npos) << run.m_strStdout;
  const CProcessResult sim = bus.Stop();
  EXPECT_EQ(bus.Received("A"), m_firmware);
  EXPECT_EQ(sim.m_strStdout.find("A: open by process"), std::string::npos)
      << "never opened before udev was done: " << sim.m_strStdout;
  const size_t nSettled = sim.m_strStdout.find("A: udev is done with ");
  ASSERT_NE(nSettled, std::string::npos) << sim.m_strStdout;
  EXPECT_LT(nSettled, sim.m_strStdout.find("A: opened by process")) << sim.m_strStdout;
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "success") << records[0];
}

// The port of the page the run says it serves ("brimload: station page:
// http://127.0.0.1:PORT/"), 0 before it said so.
uint16_t PagePort(const std::string& strStderr) {
  const std::string strStart = "brimload: station page: http://127.0.0.1:";
  const size_t n = strStderr.find(strStart);
  if (n == std::string::npos) return 0;
  return static_cast<uint16_t>(std::stoi(strStderr.substr(n + strStart.size())));
}

// The page of a station tells what its board and its log tell: a tile per
// terminal with its end, the counts, the firmware's digest, the history, and
// the log's records by their ids, each once however they are paged.
TEST_F(EndToEndManyTerminals, WatchServesItsStateAndRecordsWhileTheBoardRuns) {
  CSimBus bus(m_folder, "bus", {"--usb", "A,B", "--for", "B", "--refuse-header"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun =
      Start(bus, {"--watch", "--serve", "127.0.0.1:0", "--log", m_strLog, "fw.bin", "-USB"});
  ASSERT_TRUE(pRun->WaitForStderr("brimload: station page: http://127.0.0.1:", EVENT_WAIT_MS)) << pRun->Stderr();
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 2, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  const uint16_t nPort = PagePort(pRun->Stderr());
  ASSERT_NE(nPort, 0) << pRun->Stderr();

  json state;
  for (int nTry = 0; nTry < 100; ++nTry) {
    state = json::parse(HttpExchange(nPort, HttpRequest("/api/state")).m_strBody);
    if (state["counts"]["upgraded"] == 1 && state["counts"]["failed"] == 1 && state["history"].size() == 2) break;
    usleep(50 * 1000);
  }
  ASSERT_EQ(state["slots"].size(), 2u) << state.dump(1);
  std::map<std::string, std::string> tiles;
  for (const json& slot : state["slots"]) tiles[slot["name"]] = slot["state"];
  EXPECT_EQ(tiles["KT-7R-A"], "upgraded") << state.dump(1);
  EXPECT_EQ(tiles["KT-7R-B"], "failed") << state.dump(1);
  EXPECT_EQ(state["counts"]["upgraded"], 1);
  EXPECT_EQ(state["counts"]["failed"], 1);
  EXPECT_EQ(state["station"]["mode"], "watch");
  EXPECT_EQ(state["firmware"]["name"], "fw.bin");
  EXPECT_EQ(state["firmware"]["size"], m_firmware.size());
  EXPECT_EQ(state["firmware"]["sha256"], Sha256Sum(m_strFirmware));
  ASSERT_EQ(state["history"].size(), 2u);
  EXPECT_GT(state["history"][0]["id"], state["history"][1]["id"]);  // newest first

  // The log's lines by id: the station's start and the two upgrades,
  // paged one at a time, then nothing new.
  std::vector<json> records;
  uint64_t nAfter = 0;
  for (int nPage = 0; nPage < 10; ++nPage) {
    const CHttpReply reply =
        HttpExchange(nPort, HttpRequest("/api/records?after=" + std::to_string(nAfter) + "&limit=1"));
    ASSERT_EQ(reply.m_nStatus, 200) << reply.m_strBody;
    const json page = json::parse(reply.m_strBody);
    EXPECT_EQ(page["source"], "log");
    for (const json& record : page["records"]) records.push_back(record);
    nAfter = page["next_after"];
    if (!page["more"]) break;
  }
  ASSERT_EQ(records.size(), 3u);
  for (size_t n = 0; n < records.size(); ++n) EXPECT_EQ(records[n]["id"], n + 1);
  EXPECT_EQ(records[0]["event"], "station_start");
  EXPECT_EQ(json::parse(HttpExchange(nPort, HttpRequest("/api/records?after=3")).m_strBody)["records"].size(), 0u);

  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();
  // The page went with the station.
  EXPECT_FALSE(CHttpClient(nPort).IsConnected());
}

// promtool's verdict on a scrape: the text format and Prometheus's naming
// rules; empty when it finds nothing.
std::string PromtoolProblems(const std::string& strMetrics) {
  CProcessSpec spec;
  spec.m_strBinary = "/usr/bin/promtool";
  spec.m_arguments = {"check", "metrics"};
  spec.m_strStdin = strMetrics;
  spec.m_nTimeoutMs = 20000;
  const CProcessResult result = RunProcess(spec);
  if (result.m_nExitStatus == 0 && result.m_strStdout.empty() && result.m_strStderr.empty()) return std::string();
  return result.Describe() + "\n" + strMetrics;
}

// A sample's value in a scrape ("name{labels}" as written), -1 when it is not there.
double Sample(const std::string& strMetrics, const std::string& strKey) {
  const size_t n = strMetrics.find("\n" + strKey + " ");
  if (n == std::string::npos) return -1;
  return std::stod(strMetrics.substr(n + strKey.size() + 2));
}

// A named station: its name in every line of its log, its state, and the
// labels of its metrics, which promtool takes mid-run and at rest and which
// count what the log tells.
TEST_F(EndToEndManyTerminals, NamedStationsMetricsPassPromtoolMidRunAndAtRestAndCountTheLog) {
  ASSERT_EQ(access("/usr/bin/promtool", X_OK), 0) << "promtool (Debian's prometheus package) is missing";
  m_firmware = Firmware(96 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  const std::string strName = "line-3.hall_B";
  CSimBus bus(m_folder, "bus", {"--usb", "A,B,C", "--for", "C", "--refuse-header"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(
      bus, {"--watch", "--station", strName, "--serve", "127.0.0.1:0", "--log", m_strLog, "fw.bin", "-USB"});
  ASSERT_TRUE(pRun->WaitForStderr("brimload: station page: http://127.0.0.1:", EVENT_WAIT_MS)) << pRun->Stderr();
  const uint16_t nPort = PagePort(pRun->Stderr());
  ASSERT_NE(nPort, 0) << pRun->Stderr();

  // Mid-run: firmware on its way.
  std::string strMetrics;
  for (int nTry = 0; nTry < 1000; ++nTry) {
    strMetrics = HttpExchange(nPort, HttpRequest("/metrics")).m_strBody;
    if (Sample(strMetrics, "brimload_upgrades_in_progress") >= 1 && Sample(strMetrics, "brimload_bytes_sent_total") > 0)
      break;
    usleep(5 * 1000);
  }
  ASSERT_GE(Sample(strMetrics, "brimload_upgrades_in_progress"), 1) << strMetrics;
  ASSERT_GT(Sample(strMetrics, "brimload_bytes_sent_total"), 0) << strMetrics;
  EXPECT_EQ(PromtoolProblems(strMetrics), "");
  const CHttpReply head = HttpExchange(nPort, HttpRequest("/metrics", "HEAD"));
  EXPECT_EQ(head.m_nStatus, 200);
  EXPECT_EQ(head.Field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(head.m_strBody, "");

  // At rest: every upgrade ended.
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 3, EVENT_WAIT_MS)) << pRun->Stdout() << pRun->Stderr();
  for (int nTry = 0; nTry < 200; ++nTry) {
    strMetrics = HttpExchange(nPort, HttpRequest("/metrics")).m_strBody;
    if (Sample(strMetrics, "brimload_upgrades_in_progress") == 0) break;
    usleep(20 * 1000);
  }
  EXPECT_EQ(PromtoolProblems(strMetrics), "");
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 3u);
  std::map<std::string, double> outcomes = {
      {"success", 0}, {"failed", 0}, {"open_failed", 0}, {"interrupted", 0}, {"not_found", 0}};
  double dResends = 0, dBytes = 0;
  for (const json& record : records) {
    EXPECT_EQ(record["station"], strName) << record;
    ++outcomes[record["outcome"]];
    dResends += record["resends"].get<double>();
    if (record["outcome"] == "success") dBytes += record["sent"]["size"].get<double>();
  }
  EXPECT_EQ(outcomes["success"], 2);
  EXPECT_EQ(outcomes["failed"], 1);
  for (const auto& [strOutcome, dCount] : outcomes)
    EXPECT_EQ(Sample(strMetrics, "brimload_upgrades_total{outcome=\"" + strOutcome + "\"}"), dCount) << strOutcome;
  EXPECT_EQ(Sample(strMetrics, "brimload_upgrades_in_progress"), 0);
  EXPECT_EQ(Sample(strMetrics, "brimload_upgrades_stalled"), 0);
  EXPECT_EQ(Sample(strMetrics, "brimload_upgrade_duration_seconds_count"), 3);
  EXPECT_EQ(Sample(strMetrics, "brimload_upgrade_duration_seconds_bucket{le=\"+Inf\"}"), 3);
  // The refused terminal took no firmware block.
  EXPECT_EQ(Sample(strMetrics, "brimload_bytes_sent_total"), dBytes);
  EXPECT_EQ(Sample(strMetrics, "brimload_resends_total"), dResends);
  EXPECT_NE(strMetrics.find("\nbrimload_station_info{station=\"" + strName + "\",host=\""), std::string::npos)
      << strMetrics;
  EXPECT_NE(strMetrics.find(",mode=\"watch\"} 1\n"), std::string::npos) << strMetrics;
  EXPECT_NE(strMetrics.find("\nbrimload_firmware_info{station=\"" + strName + "\",name=\"fw.bin\",sha256=\"" +
                            Sha256Sum(m_strFirmware) + "\",size_bytes=\"" + std::to_string(m_firmware.size()) +
                            "\",package=\"false\"} 1\n"),
            std::string::npos)
      << strMetrics;
  const double dStarted = Sample(strMetrics, "brimload_station_start_time_seconds");
  EXPECT_LE(dStarted, static_cast<double>(time(nullptr)));
  EXPECT_GT(dStarted, static_cast<double>(time(nullptr)) - 120);
  const json state = json::parse(HttpExchange(nPort, HttpRequest("/api/state")).m_strBody);
  EXPECT_EQ(state["station"]["name"], strName);

  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();
  const std::vector<json> session = ReadSessionRecords(m_strLog);
  ASSERT_EQ(session.size(), 2u);
  for (const json& line : session) EXPECT_EQ(line["station"], strName) << line;
  bus.Stop();
}

// Without --station a station is its host's (--station=NAME the joined form).
TEST_F(EndToEndManyTerminals, StationWithoutANameIsItsHostsAndTheJoinedFormNamesIt) {
  char acHost[256] = {};
  ASSERT_EQ(gethostname(acHost, sizeof acHost - 1), 0);
  CSimBus bus(m_folder, "bus", {"--usb", "A"});
  ASSERT_TRUE(bus.IsReady());
  for (const std::string& strStation : {std::string(), std::string(64, 'n')}) {
    std::remove(m_strLog.c_str());
    std::vector<std::string> arguments = {"--parallel", "--log", m_strLog};
    if (!strStation.empty()) arguments.push_back("--station=" + strStation);
    arguments.insert(arguments.end(), {"fw.bin", "-USB"});
    const CProcessResult run = RunToEnter(bus, arguments);
    EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
    const std::string strExpected = strStation.empty() ? std::string(acHost) : strStation;
    const std::vector<json> records = ReadLogRecords(m_strLog);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["station"], strExpected);
    EXPECT_EQ(records[0]["host"], acHost);
    for (const json& line : ReadSessionRecords(m_strLog)) EXPECT_EQ(line["station"], strExpected) << line;
  }
}

// A page that cannot be served ends the run before any terminal is opened;
// an address other than the local machine's is used with a warning.
TEST_F(EndToEndManyTerminals, PagePortTakenFailsBeforeAnyTerminalAndAnOpenAddressIsWarnedOf) {
  CSimBus bus(m_folder, "bus", {"--usb", "A"});
  ASSERT_TRUE(bus.IsReady());
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string strPort = std::to_string(taken.local_endpoint().port());
  CProcessResult run = Start(bus, {"--parallel", "--serve", strPort, "fw.bin", "-USB"})->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 1) << run.Describe();
  EXPECT_EQ(run.m_strStderr,
            "brimload: cannot serve the station page on 127.0.0.1 port " + strPort + ": Address already in use\n");
  EXPECT_EQ(bus.Stdout().find("opened by"), std::string::npos) << bus.Stdout();

  run = RunToEnter(bus, {"--parallel", "--serve", "0.0.0.0:0", "fw.bin", "-USB"});
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  EXPECT_NE(run.m_strStderr.find("brimload: warning: the station page is reachable from the network on 0.0.0.0: "
                                 "anyone who reaches this machine can watch the station\n"),
            std::string::npos)
      << run.m_strStderr;
  bus.Stop();
  EXPECT_EQ(bus.Received("A"), m_firmware);
}

// A second Ctrl-C ends the station at once, the upgrade under way or not.
TEST_F(EndToEndManyTerminals, WatchSecondCtrlCEndsAtOnce) {
  m_firmware = Firmware(256 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  CSimBus bus(m_folder, "bus", {"--usb", "A", "--report-ms", "5"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--watch", "fw.bin", "-USB"});
  ASSERT_TRUE(pRun->WaitForStdout("Started: KT-7R-A\n", EVENT_WAIT_MS)) << pRun->Stdout();
  kill(pRun->Pid(), SIGINT);
  ASSERT_FALSE(pRun->Ended(300)) << "the first Ctrl-C lets the upgrade finish";
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(5000);
  EXPECT_FALSE(run.m_bTimedOut);
  EXPECT_EQ(run.m_nExitStatus, 130) << run.Describe();
  bus.Stop();
  EXPECT_FALSE(bus.WasReceived("A"));
}

// Two stations started on one hub by mistake: the second finds both
// terminals claimed by the first, says so, leaves them alone (no record, no
// failure) and ends with status 0; the first upgrades them whole.
TEST_F(EndToEndManyTerminals, SecondStationOnTheHubLeavesTheFirstsTerminalsAlone) {
  m_firmware = Firmware(96 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  CSimBus bus(m_folder, "bus", {"--usb", "A,B", "--report-ms", "5"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pFirst = Start(bus, {"--watch", "--log", m_strLog, "fw.bin", "-USB"});
  // Each terminal claimed by the first once it is opened for its upgrade.
  bus.WaitOpenedForUpgrade({"A", "B"}, EVENT_WAIT_MS);
  const std::string strSecondLog = m_folder.PathOf("second.log");
  std::unique_ptr<CChildProcess> pSecond = Start(bus, {"--watch", "--log", strSecondLog, "fw.bin", "-USB"});
  for (const char* pszName : {"KT-7R-A", "KT-7R-B"})
    ASSERT_TRUE(pSecond->WaitForStdout(std::string("Left alone: ") + pszName + " (in use by another run)\n",
                                       EVENT_WAIT_MS))
        << pSecond->Stdout() << pSecond->Stderr();
  kill(pSecond->Pid(), SIGINT);
  const CProcessResult second = pSecond->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(second.m_nExitStatus, 0) << second.Describe();
  EXPECT_NE(second.m_strStderr.find("another brimload run is upgrading terminals on this bus"), std::string::npos)
      << second.m_strStderr;
  EXPECT_EQ(second.m_strStderr.find("cannot open"), std::string::npos) << second.m_strStderr;
  EXPECT_TRUE(ReadLogRecords(strSecondLog).empty());
  EXPECT_EQ(ReadSessionRecords(strSecondLog).size(), 2u);

  ASSERT_TRUE(WaitForLogRecords(m_strLog, 2, EVENT_WAIT_MS)) << pFirst->Stdout() << pFirst->Stderr();
  kill(pFirst->Pid(), SIGINT);
  const CProcessResult first = pFirst->Wait(EVENT_WAIT_MS);
  EXPECT_EQ(first.m_nExitStatus, 0) << first.Describe();
  bus.Stop();
  for (const char* pszSerial : {"A", "B"}) EXPECT_EQ(bus.Received(pszSerial), m_firmware) << pszSerial;
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 2u);
  for (const json& record : records) EXPECT_EQ(record["outcome"], "success") << record;
}

// A second Ctrl-C while two upgrades are under way: each is recorded as
// interrupted at the block it reached, and standard error says how many.
TEST_F(EndToEndManyTerminals, WatchSecondCtrlCRecordsEveryUpgradeUnderWay) {
  m_firmware = Firmware(256 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  const uint64_t nFirmwareBlocks = m_firmware.size() / 1024;
  CSimBus bus(m_folder, "bus", {"--usb", "A,B", "--report-ms", "5"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--watch", "--log", m_strLog, "fw.bin", "-USB"});
  for (const char* pszSerial : {"A", "B"})
    ASSERT_TRUE(pRun->WaitForStdout(std::string("Started: KT-7R-") + pszSerial + "\n", EVENT_WAIT_MS)) << pRun->Stdout();
  // Long enough for some firmware blocks, far from the end.
  usleep(1000 * 1000);
  kill(pRun->Pid(), SIGINT);
  ASSERT_FALSE(pRun->Ended(300)) << "the first Ctrl-C lets the upgrades finish";
  kill(pRun->Pid(), SIGINT);
  const CProcessResult run = pRun->Wait(5000);
  EXPECT_FALSE(run.m_bTimedOut);
  EXPECT_EQ(run.m_nExitStatus, 130) << run.Describe();
  const size_t nCut = run.m_strStderr.find(
      "brimload: SIGINT again: ended at once; 2 upgrades under way recorded as interrupted; upgrade again: KT-7R-");
  ASSERT_NE(nCut, std::string::npos) << run.m_strStderr;
  const std::string strCut = run.m_strStderr.substr(nCut, run.m_strStderr.find('\n', nCut) - nCut);
  EXPECT_NE(strCut.find("KT-7R-A"), std::string::npos) << strCut;
  EXPECT_NE(strCut.find("KT-7R-B"), std::string::npos) << strCut;
  bus.Stop();
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 2u);
  for (const char* pszSerial : {"A", "B"}) {
    const std::vector<json> ofSerial = OfSerial(records, pszSerial);
    ASSERT_EQ(ofSerial.size(), 1u) << pszSerial;
    const json& record = ofSerial[0];
    EXPECT_EQ(record["outcome"], "interrupted") << record;
    EXPECT_EQ(record["reason"], "interrupted by SIGINT a second time, at once") << record;
    EXPECT_GE(record["blocks"].get<uint64_t>(), 1u) << record;
    EXPECT_LT(record["blocks"].get<uint64_t>(), nFirmwareBlocks) << record;
    EXPECT_EQ(record["sent"]["sha256"], Sha256Sum(m_strFirmware)) << record;
    EXPECT_FALSE(bus.WasReceived(pszSerial)) << pszSerial;
  }
}

// A hang-up (on Windows the console window closing, which leaves the program
// a few seconds) does not wait for the upgrades under way as the first Ctrl-C
// does: it ends the station as an interruption, every upgrade recorded and
// the package removed.
TEST_F(EndToEndManyTerminals, WatchHangUpEndsTheStationWithEveryRecordAndNoPackage) {
  m_firmware = Firmware(256 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  m_folder.WriteFile("System1.bin", Firmware(100));
  m_folder.WriteFile("System2.bin", Firmware(200));
  CSimBus bus(m_folder, "bus", {"--usb", "A,B", "--report-ms", "5"});
  ASSERT_TRUE(bus.IsReady());
  std::unique_ptr<CChildProcess> pRun = Start(bus, {"--watch", "--log", m_strLog, "fw.bin", "-USB"});
  for (const char* pszSerial : {"A", "B"})
    ASSERT_TRUE(pRun->WaitForStdout(std::string("Started: KT-7R-") + pszSerial + "\n", EVENT_WAIT_MS)) << pRun->Stdout();
  usleep(500 * 1000);
  kill(pRun->Pid(), SIGHUP);
  const CProcessResult run = pRun->Wait(5000);
  EXPECT_FALSE(run.m_bTimedOut);
  EXPECT_EQ(run.m_nExitStatus, 128 + SIGHUP) << run.Describe();
  EXPECT_NE(run.m_strStderr.find("brimload: interrupted by SIGHUP"), std::string::npos) << run.m_strStderr;
  bus.Stop();
  EXPECT_EQ(m_folder.PackageNames(), std::vector<std::string>{});
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 2u);
  for (const json& record : records) {
    EXPECT_EQ(record["outcome"], "interrupted") << record;
    EXPECT_EQ(record["reason"], "interrupted by SIGHUP") << record;
    EXPECT_EQ(record["package"], true) << record;
  }
}

// Two runs on two buses append to one log at once: every line whole, valid JSON.
TEST_F(EndToEndManyTerminals, TwoProcessesShareOneLog) {
  CSimBus first(m_folder, "bus1", {"--usb", "A1,A2,A3"});
  CSimBus second(m_folder, "bus2", {"--usb", "B1,B2,B3"});
  ASSERT_TRUE(first.IsReady() && second.IsReady());
  std::unique_ptr<CChildProcess> pFirst = Start(first, {"--parallel", "--log", m_strLog, "fw.bin", "-USB"});
  std::unique_ptr<CChildProcess> pSecond = Start(second, {"--parallel", "--log", m_strLog, "fw.bin", "-USB"});
  for (CChildProcess* pRun : {pFirst.get(), pSecond.get()}) {
    EXPECT_TRUE(pRun->WaitForStdout(ENTER, EVENT_WAIT_MS)) << pRun->Stdout();
    pRun->CloseStdin();
    EXPECT_EQ(pRun->Wait(EVENT_WAIT_MS).m_nExitStatus, 0);
  }
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 6u);
  for (const char* pszSerial : {"A1", "A2", "A3", "B1", "B2", "B3"}) {
    ASSERT_EQ(OfSerial(records, pszSerial).size(), 1u) << pszSerial;
    EXPECT_EQ(OfSerial(records, pszSerial)[0]["outcome"], "success");
  }
  ExpectSentDigests(records);
}

// What a pseudo-terminal shows, read on a thread of its own while the program
// runs (the terminal's buffer is small, a program would block on it).
class CScreenReader {
 public:
  explicit CScreenReader(const CPseudoTerminal& pty) : m_thread([this, &pty] { Read(pty.MasterFd()); }) {}
  ~CScreenReader() { End(); }
  std::string Shown() {
    std::lock_guard lock(m_mutex);
    return m_strShown;
  }
  // Reads what is left once the program has ended, and stops.
  std::string End() {
    m_bEnded = true;
    if (m_thread.joinable()) m_thread.join();
    return Shown();
  }

 private:
  void Read(int nFd) {
    char ab[4096];
    for (;;) {
      const bool bLast = m_bEnded.load();
      pollfd fd{nFd, POLLIN, 0};
      if (poll(&fd, 1, 100) <= 0) {
        if (bLast) return;
        continue;
      }
      const ssize_t n = read(nFd, ab, sizeof ab);
      std::lock_guard lock(m_mutex);
      if (n > 0) m_strShown.append(ab, static_cast<size_t>(n));
    }
  }

  std::mutex m_mutex;
  std::string m_strShown;
  std::atomic<bool> m_bEnded{false};
  std::thread m_thread;  // last: started once the rest is made
};

// On a terminal screen: a progress row for each terminal under way, redrawn
// in place, then one outcome row each; the lines on standard error (the same
// screen) take rows of their own, and no progress row is left behind.
TEST_F(EndToEndManyTerminals, ParallelOnATerminalScreen) {
  m_firmware = Firmware(48 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  CSimBus bus(m_folder, "bus", {"--usb", "A,B,C", "--report-ms", "1"});
  ASSERT_TRUE(bus.IsReady());
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.Create());
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(ioctl(pty.MasterFd(), TIOCSWINSZ, &size), 0);

  CProcessSpec spec;
  spec.m_strBinary = "/bin/bash";
  spec.m_arguments = {"-c", "exec \"$BRIMLOAD\" --parallel fw.bin -USB >" + pty.SlavePath() + " 2>&1"};
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_environment = {"KT7R_SIM_BUS=" + bus.Path(), std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR,
                        "BRIMLOAD=" BRIMLOAD_BINARY};
  spec.m_strStdin = "\n";
  spec.m_nTimeoutMs = EVENT_WAIT_MS;
  CScreenReader reader(pty);
  const CProcessResult run = RunProcess(spec);
  const std::string strShown = reader.End();
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  bus.Stop();
  for (const char* pszSerial : {"A", "B", "C"}) EXPECT_EQ(bus.Received(pszSerial), m_firmware) << pszSerial;

  // Progress rows were drawn while the terminals were under way.
  for (const char* pszSerial : {"A", "B", "C"})
    EXPECT_NE(strShown.find(std::string("KT-7R-") + pszSerial + " firmware"), std::string::npos) << strShown;
  const std::vector<std::string> rows = TerminalRows(strShown, 80);
  ASSERT_GE(rows.size(), 2u);
  size_t nOutcomes = 0;
  for (const std::string& strRow : rows) {
    EXPECT_EQ(strRow.find('%'), std::string::npos) << "a progress row left behind: " << strRow;
    nOutcomes += strRow.rfind("Upgraded: KT-7R-", 0) == 0;
    if (strRow.rfind("brimload: ", 0) == 0 && strRow.find("terminals:") == std::string::npos) {
      EXPECT_NE(strRow.find(" bytes in 48 blocks"), std::string::npos) << strRow;
    }
  }
  EXPECT_EQ(nOutcomes, 3u) << strShown;
  // The board stays as it ended, a row per terminal in port order, the verdict below it.
  ASSERT_GE(rows.size(), 7u);
  EXPECT_EQ(rows[rows.size() - 7], "KT-7R-A: upgraded - unplug");
  EXPECT_EQ(rows[rows.size() - 6], "KT-7R-B: upgraded - unplug");
  EXPECT_EQ(rows[rows.size() - 5], "KT-7R-C: upgraded - unplug");
  EXPECT_EQ(rows[rows.size() - 4], "brimload: 3 terminals: 3 upgraded");
  EXPECT_EQ(rows[rows.size() - 3], "Completed!!!");
  EXPECT_EQ(rows[rows.size() - 2], "Hit <Enter> to continue.");
}

// A station on a terminal screen as an operator sees it, the window narrowed
// while the terminals are under way (emulated as a terminal that reflows its
// lines: every byte shown at the last width): the counts are current while
// the station is idle, the board keeps a row per port in order with each
// final state and what to do, nothing is left half drawn, and the verdict
// names the terminal that failed and why.
struct CScreenCase {
  unsigned short nColumns;
  unsigned short nNarrowed;
};

class EndToEndStationScreen : public EndToEndManyTerminals, public testing::WithParamInterface<CScreenCase> {};

TEST_P(EndToEndStationScreen, BoardKeepsItsRowsAndEndsWithTheVerdict) {
  const CScreenCase& c = GetParam();
  m_firmware = Firmware(48 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  CSimBus bus(m_folder, "bus", {"--usb", "A,B,C", "--report-ms", "4", "--for", "B", "--refuse-header"});
  ASSERT_TRUE(bus.IsReady());
  CPseudoTerminal pty;
  ASSERT_TRUE(pty.Create());
  winsize size{};
  size.ws_row = 30;
  size.ws_col = c.nColumns;
  ASSERT_EQ(ioctl(pty.MasterFd(), TIOCSWINSZ, &size), 0);
  const int nScreenFd = open(pty.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(nScreenFd, 0);

  CScreenReader reader(pty);
  auto shown = [&reader] { return reader.Shown(); };
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"--watch", "--log", m_strLog, "fw.bin", "-USB"};
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_environment = {"KT7R_SIM_BUS=" + bus.Path(), std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR,
                        "NO_COLOR="};
  spec.m_bCloseStdin = false;
  spec.m_nStdoutFd = nScreenFd;
  spec.m_nStderrFd = nScreenFd;
  CChildProcess run;
  ASSERT_TRUE(run.Start(spec));
  close(nScreenFd);

  // Narrowed as soon as a transfer shows its progress, the first row wider
  // than the narrowed window: the emulation shows every byte at the last
  // width, so a wide row of an earlier pass than the one before the
  // narrowing would be reflowed here as no terminal reflows it.
  for (int nTry = 0; nTry < EVENT_WAIT_MS / 5 && shown().find('%') == std::string::npos; ++nTry) usleep(5 * 1000);
  size.ws_col = c.nNarrowed;
  ASSERT_EQ(ioctl(pty.MasterFd(), TIOCSWINSZ, &size), 0);
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 3, EVENT_WAIT_MS));
  // Idle: the board's next pass shows every terminal's end and the counts.
  const std::string strCounts = "Upgraded: 2  Failed: 1  Under way: 0";
  // The last row written; the cursor waits on the empty one below it.
  auto lastRow = [&] {
    std::vector<std::string> rows = TerminalRows(shown(), c.nNarrowed);
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows.empty() ? std::string() : rows.back();
  };
  for (int nTry = 0; nTry < EVENT_WAIT_MS / 50 && lastRow() != strCounts; ++nTry) usleep(50 * 1000);
  EXPECT_EQ(lastRow(), strCounts) << shown();

  kill(run.Pid(), SIGINT);
  const CProcessResult result = run.Wait(EVENT_WAIT_MS);
  reader.End();
  EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
  bus.Stop();

  const std::vector<std::string> rows = TerminalRows(shown(), c.nNarrowed);
  std::vector<std::string> board;
  for (const std::string& strRow : rows) {
    EXPECT_EQ(strRow.find('%'), std::string::npos) << "a progress row left behind: " << strRow;
    // The board's rows never wrap (the texts above them may).
    if (strRow.rfind("KT-7R-", 0) == 0 || strRow.rfind("Upgraded: ", 0) == 0) {
      EXPECT_LT(strRow.size(), c.nNarrowed + 0u) << strRow;
    }
    if (strRow.rfind("KT-7R-", 0) == 0) board.push_back(strRow);
  }
  const std::string strFailed = c.nNarrowed > 57 ? "KT-7R-B: FAILED: refused the firmware - replug to retry"
                                                 : "KT-7R-B: FAILED - replug to retry";
  EXPECT_EQ(board, (std::vector<std::string>{"KT-7R-A: upgraded - unplug", strFailed, "KT-7R-C: upgraded - unplug"}))
      << shown();
  EXPECT_EQ(std::count(rows.begin(), rows.end(), strCounts), 1) << shown();
  // The verdict, whatever rows it wraps onto, is the last thing said.
  std::string strTail;
  for (size_t i = rows.size() >= 4 ? rows.size() - 4 : 0; i < rows.size(); ++i) strTail += rows[i];
  EXPECT_NE(strTail.find("brimload: 3 terminals: 2 upgraded, 1 FAILED: KT-7R-B (refused the firmware)"),
            std::string::npos)
      << strTail;
}

INSTANTIATE_TEST_SUITE_P(Widths, EndToEndStationScreen,
                         testing::Values(CScreenCase{120, 120}, CScreenCase{120, 60}, CScreenCase{60, 50}),
                         [](const testing::TestParamInfo<CScreenCase>& info) {
                           return std::to_string(info.param.nColumns) + "To" + std::to_string(info.param.nNarrowed);
                         });

// --parallel of three terminals on a terminal screen, with the upgrade log;
// the screen is stopped once each terminal's progress row shows on it.
// Standard error is a pipe read here: an ending waits for its own line on
// standard error (a second signal ends it regardless, see RunEndingTest).
class EndToEndStoppedScreen : public EndToEndManyTerminals {
 protected:
  void StartOnTheScreen() {
    // Long enough (seconds each) to be under way when the screen stops.
    m_firmware = Firmware(256 * 1024);
    m_folder.WriteFile("fw.bin", m_firmware);
    m_pBus = std::make_unique<CSimBus>(m_folder, "bus", std::vector<std::string>{"--usb", "A,B,C", "--report-ms", "1"});
    ASSERT_TRUE(m_pBus->IsReady());
    ASSERT_TRUE(m_screen.IsReady());
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = {"--parallel", "--log", m_strLog, "fw.bin", "-USB"};
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"KT7R_SIM_BUS=" + m_pBus->Path(), std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR};
    spec.m_bCloseStdin = false;
    // Both outputs on the screen, as on a terminal stopped with Ctrl-S.
    spec.m_nStdoutFd = m_screen.SlaveFd();
    spec.m_nStderrFd = m_screen.SlaveFd();
    auto pRun = std::make_unique<CChildProcess>();
    std::string strError;
    ASSERT_TRUE(pRun->Start(spec, &strError)) << strError;
    ASSERT_TRUE(m_screen.ReadUntilShown({"KT-7R-A firmware", "KT-7R-B firmware", "KT-7R-C firmware"}, EVENT_WAIT_MS))
        << m_screen.Shown();
    ASSERT_TRUE(m_screen.Stop());
    ASSERT_FALSE(WaitForLogRecords(m_strLog, 3, 0)) << "every transfer ended before the screen was stopped";
    m_pRun = std::move(pRun);
  }
  // Ctrl-C: the run ends within the bound, its screen stopped or not.
  // nSignals Ctrl-C, a moment apart: the first lets the upgrades under way finish.
  CProcessResult InterruptRun(int nSignals = 1) {
    for (int i = 0; i < nSignals; ++i) {
      if (i > 0) usleep(300 * 1000);
      kill(m_pRun->Pid(), SIGINT);
    }
    return m_pRun->Wait(5000);
  }
  CSimBus& Bus() { return *m_pBus; }

  CStoppedScreen m_screen;
  std::unique_ptr<CSimBus> m_pBus;
  // Declared last: killed, if still running, before the screen and the bus go.
  std::unique_ptr<CChildProcess> m_pRun;
};

// The screen stopped while three terminals are under way: the transfers go on
// and end (the drawing thread alone waits for the screen), and Ctrl-C then
// ends the run at once with the records already written.
TEST_F(EndToEndStoppedScreen, ParallelFinishesWhileTheScreenIsStoppedThenCtrlCEnds) {
  StartOnTheScreen();
  ASSERT_TRUE(m_pRun) << "not under way on the screen";
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 3, EVENT_WAIT_MS)) << ReadLogRecords(m_strLog).size() << " records";
  // Nothing has reached the screen since it was stopped.
  EXPECT_EQ(m_screen.ReadFor(100), 0u) << m_screen.Shown();
  const CProcessResult run = InterruptRun();
  EXPECT_FALSE(run.m_bTimedOut);
  // Its words went to the stopped screen: the status and the records tell.
  EXPECT_EQ(run.m_nExitStatus, 130) << run.Describe();
  Bus().Stop();
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 3u);
  for (const char* pszSerial : {"A", "B", "C"}) {
    ASSERT_EQ(OfSerial(records, pszSerial).size(), 1u) << pszSerial;
    EXPECT_EQ(OfSerial(records, pszSerial)[0]["outcome"], "success") << pszSerial;
    EXPECT_EQ(Bus().Received(pszSerial), m_firmware) << pszSerial;
  }
  ExpectSentDigests(records);
}

// Two Ctrl-C while the screen is stopped and the transfers are under way: the
// run ends within the bound all the same, each terminal recorded once.
TEST_F(EndToEndStoppedScreen, ParallelCtrlCWhileTheScreenIsStoppedEndsWithARecordEach) {
  StartOnTheScreen();
  ASSERT_TRUE(m_pRun) << "not under way on the screen";
  usleep(300 * 1000);
  const CProcessResult run = InterruptRun(2);
  EXPECT_FALSE(run.m_bTimedOut);
  // Its words went to the stopped screen: the status and the records tell.
  EXPECT_EQ(run.m_nExitStatus, 130) << run.Describe();
  Bus().Stop(true);
  const std::vector<json> records = ReadLogRecords(m_strLog);
  ASSERT_EQ(records.size(), 3u);
  for (const char* pszSerial : {"A", "B", "C"}) {
    const std::vector<json> ofSerial = OfSerial(records, pszSerial);
    ASSERT_EQ(ofSerial.size(), 1u) << pszSerial;
    const std::string strOutcome = ofSerial[0]["outcome"];
    EXPECT_TRUE(strOutcome == "interrupted" || strOutcome == "success") << ofSerial[0];
    if (strOutcome == "interrupted") {
      EXPECT_EQ(ofSerial[0]["reason"], "interrupted by SIGINT a second time, at once") << ofSerial[0];
    }
  }
}

}  // namespace
