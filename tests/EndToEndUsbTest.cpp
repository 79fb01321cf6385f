// The real brimload upgrading USB terminals: kt7r-sim --usb-bus plays them,
// and the test stand-ins of hidapi and libudev stand in front of the program
// at the library boundary (LD_LIBRARY_PATH), the program itself as installed.
// Standard output is compared byte for byte with the in-process USB tests'.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/UdevRule.h"
#include "support/ExpectedPackage.h"
#include "support/LogRecords.h"
#include "support/ProcessRunner.h"
#include "support/ReferenceSha256.h"
#include "support/TempFolder.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string ENTER = "Hit <Enter> to continue.\n";
const std::string COMPLETED_TEXT = "Completed!!!\n";
const std::string STANDIN_DIR = BRIMLOAD_STANDIN_DIR;
// Who runs brimload when an open must fail for want of permission: root passes every mode.
constexpr int UNPRIVILEGED_USER = 65534;

std::vector<uint8_t> Firmware(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 253);
  return data;
}

// The libraries of these names that a process has mapped, one path a line, sorted.
std::string MappedLibraries(const std::string& strMaps) {
  std::istringstream lines(strMaps);
  std::set<std::string> found;
  std::string strLine;
  while (std::getline(lines, strLine)) {
    const size_t nSlash = strLine.find('/');
    if (nSlash == std::string::npos) continue;
    const std::string strPath = strLine.substr(nSlash);
    if (strPath.find("/libhidapi") != std::string::npos || strPath.find("/libudev") != std::string::npos)
      found.insert(strPath);
  }
  std::string str;
  for (const std::string& strPath : found) str += strPath + "\n";
  return str;
}

// The rule of the source tree that the program under test was built in
// (SOURCE/build/NAME/brimload); empty when it was built elsewhere.
std::string SourceTreeRule() {
  std::string strSource = BRIMLOAD_BINARY;
  for (int i = 0; i < 3; ++i) strSource = strSource.substr(0, strSource.rfind('/'));
  const std::string strRule = strSource + "/packaging/70-kt7r.rules";
  struct stat info {};
  return stat(strRule.c_str(), &info) == 0 ? strRule : std::string();
}

// What brimload must have mapped: the two stand-ins, and no other copy of either library.
std::string StandInsMapped() {
  return STANDIN_DIR + "/libhidapi-hidraw.so.0\n" + STANDIN_DIR + "/libudev.so.1\n";
}

struct CBrimloadRun {
  CProcessResult m_result;
  pid_t m_nPid = -1;
  std::string m_strLibraries;  // while it waited for Enter; empty for runs that do not wait
  Clock::duration m_elapsed{};
};

class EndToEndUsb : public testing::Test {
 protected:
  void SetUp() override {
    m_strBus = m_folder.PathOf("bus");
    m_strOut = m_folder.MakeFolder("received");
    m_firmware = Firmware(3000);
    m_folder.WriteFile("fw.bin", m_firmware);
    m_folder.MakeFolder("fwdir");
  }
  void TearDown() override {
    if (m_pSim) StopSim();
  }

  void StartSim(std::vector<std::string> arguments) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--usb-bus", m_strBus, "--out", m_strOut};
    spec.m_arguments.insert(spec.m_arguments.end(), arguments.begin(), arguments.end());
    spec.m_bCloseStdin = false;
    m_pSim = std::make_unique<CChildProcess>();
    std::string strError;
    ASSERT_TRUE(m_pSim->Start(spec, &strError)) << strError;
    ASSERT_TRUE(m_pSim->WaitForStdout("kt7r-sim: ready on " + m_strBus + "\n", 10000)) << m_pSim->Stderr();
  }

  // Ends the simulator; its verdict on the host's frames is no deviation.
  CProcessResult StopSim() {
    kill(m_pSim->Pid(), SIGTERM);
    CProcessResult sim = m_pSim->Wait(10000);
    m_pSim.reset();
    EXPECT_EQ(sim.m_nExitStatus, 0) << sim.Describe();
    return sim;
  }

  // brimload in the test's folder against the stand-ins. A run that ends by
  // waiting for Enter gets it (the end of input) once its libraries are read.
  CBrimloadRun RunBrimload(std::vector<std::string> arguments, bool bWaitsForEnter = true,
                           const std::string& strLibraryPath = STANDIN_DIR, int nUserId = -1) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = std::move(arguments);
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"KT7R_SIM_BUS=" + m_strBus, "LD_LIBRARY_PATH=" + strLibraryPath};
    spec.m_bCloseStdin = false;
    spec.m_nUserId = nUserId;
    CBrimloadRun run;
    const Clock::time_point t0 = Clock::now();
    CChildProcess child;
    std::string strError;
    EXPECT_TRUE(child.Start(spec, &strError)) << strError;
    run.m_nPid = child.Pid();
    if (bWaitsForEnter && child.WaitForStdout(ENTER, 60000)) {
      std::ifstream maps("/proc/" + std::to_string(run.m_nPid) + "/maps");
      run.m_strLibraries = MappedLibraries(std::string(std::istreambuf_iterator<char>(maps), {}));
    }
    child.CloseStdin();
    run.m_result = child.Wait(60000);
    run.m_elapsed = Clock::now() - t0;
    return run;
  }

  // The run went through the stand-ins, not a library of the system's.
  void ExpectStandIns(const CBrimloadRun& run) {
    if (!run.m_strLibraries.empty() || run.m_result.m_strStdout.find(ENTER) != std::string::npos) {
      EXPECT_EQ(run.m_strLibraries, StandInsMapped());
    }
    EXPECT_TRUE(m_pSim->WaitForStdout(
        "kt7r-sim: bus: process " + std::to_string(run.m_nPid) + " connected through the hidapi stand-in\n", 2000))
        << m_pSim->Stdout();
  }

  std::string Received(const std::string& strSerial) const { return m_strOut + "/" + strSerial + ".bin"; }
  bool WasReceived(const std::string& strSerial) const { return access(Received(strSerial).c_str(), F_OK) == 0; }

  // The dots of one terminal: the time-stamp request's block, then the firmware's.
  std::string Dots(size_t nBytes) const { return "." + std::string((nBytes + 1023) / 1024, '.'); }
  std::string Start(const std::string& strFile = "fw.bin") const { return "\nStart to download file:" + strFile + "\n"; }
  std::string Upgraded(const std::string& strSerial) const {
    return "USB Port:KT-7R-" + strSerial + "\n" + Dots(m_firmware.size()) + "\n";
  }

  CTempFolder m_folder;
  std::string m_strBus;
  std::string m_strOut;
  std::vector<uint8_t> m_firmware;
  std::unique_ptr<CChildProcess> m_pSim;
};

class EndToEndUsbRun;

struct CUsbCase {
  const char* pszName;
  std::vector<std::string> sim;
  std::vector<std::string> brimload;
  // Standard output, from the test's Start(), Dots() and Upgraded().
  std::function<std::string(const EndToEndUsbRun&)> fnStdout;
  int nStatus;
  std::vector<std::string> upgraded;     // the terminals that received the firmware whole
  std::vector<std::string> notUpgraded;  // and those that received none
  std::string strReason;                 // a line on standard error, when one is promised
};

void PrintTo(const CUsbCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndToEndUsbRun : public EndToEndUsb, public testing::WithParamInterface<CUsbCase> {
 public:
  // For the table's expectations.
  using EndToEndUsb::Dots;
  using EndToEndUsb::Start;
  using EndToEndUsb::Upgraded;
  size_t FirmwareSize() const { return m_firmware.size(); }
};

TEST_P(EndToEndUsbRun, OutputStatusAndWhatEachTerminalReceived) {
  const CUsbCase& c = GetParam();
  StartSim(c.sim);
  const CBrimloadRun run = RunBrimload(c.brimload);
  ASSERT_FALSE(run.m_result.m_bTimedOut) << run.m_result.Describe();
  ExpectStandIns(run);
  EXPECT_EQ(run.m_result.m_strStdout, c.fnStdout(*this));
  EXPECT_EQ(run.m_result.m_nExitStatus, c.nStatus) << run.m_result.m_strStderr;
  if (!c.strReason.empty()) {
    EXPECT_NE(run.m_result.m_strStderr.find("brimload: " + c.strReason + "\n"), std::string::npos)
        << run.m_result.m_strStderr;
  }
  StopSim();
  for (const std::string& strSerial : c.upgraded) EXPECT_EQ(ReadWholeFile(Received(strSerial)), m_firmware) << strSerial;
  for (const std::string& strSerial : c.notUpgraded) EXPECT_FALSE(WasReceived(strSerial)) << strSerial;
}

const std::string COMPLETED = "Completed!!!\n" + ENTER;

INSTANTIATE_TEST_SUITE_P(
    Table, EndToEndUsbRun,
    testing::Values(
        CUsbCase{"OneTerminal", {"--usb", "A1"}, {"fw.bin", "-USB"},
                 [](const EndToEndUsbRun& r) {
                   return r.Start() + r.Upgraded("A1") + COMPLETED;
                 },
                 0, {"A1"}, {}, ""},
        CUsbCase{"ThreeTerminalsEachInTurn", {"--usb", "A1,B2,C3"}, {"fw.bin", "-usb"},
                 [](const EndToEndUsbRun& r) {
                   return r.Start() + r.Upgraded("A1") + r.Upgraded("B2") + r.Upgraded("C3") + COMPLETED;
                 },
                 0, {"A1", "B2", "C3"}, {}, ""},
        CUsbCase{"OneOfThreeRefusesTheFirmware", {"--usb", "A1,B2,C3", "--for", "B2", "--refuse-header"},
                 {"fw.bin", "-USB"},
                 [](const EndToEndUsbRun& r) {
                   // The second gets the time-stamp request's block, and no firmware block.
                   return r.Start() + r.Upgraded("A1") + "USB Port:KT-7R-B2\n." + "\nFailure !!! - Upgrade fail!!\n" +
                          r.Upgraded("C3") + COMPLETED;
                 },
                 1, {"A1", "C3"}, {"B2"},
                 "the terminal refused the firmware (status 0, result 0): the file is likely not a KT-7R firmware or "
                 "too large for it; check the file"},
        CUsbCase{"SerialNumberPicksOne", {"--usb", "A1,B2,C3"}, {"fw.bin", "-USB", "#B2"},
                 [](const EndToEndUsbRun& r) {
                   return r.Start() + ".USB Port:KT-7R-B2\n" + r.Dots(r.FirmwareSize()).substr(1) + "\nSuccess !!!\n" +
                          ENTER;
                 },
                 0, {"B2"}, {"A1", "C3"}, ""},
        // --serial chooses as '#SERIAL' does, safe from a shell's comment; a '#' is taken too.
        CUsbCase{"SerialOptionPicksOne", {"--usb", "A1,B2,C3"}, {"--serial", "B2", "fw.bin", "-USB"},
                 [](const EndToEndUsbRun& r) {
                   return r.Start() + ".USB Port:KT-7R-B2\n" + r.Dots(r.FirmwareSize()).substr(1) + "\nSuccess !!!\n" +
                          ENTER;
                 },
                 0, {"B2"}, {"A1", "C3"}, ""},
        CUsbCase{"SerialOptionWithHashAndTheSameThirdArgument", {"--usb", "A1,B2,C3"},
                 {"--serial=#C3", "--bell", "fw.bin", "-usb", "#C3"},
                 [](const EndToEndUsbRun& r) {
                   return r.Start() + ".USB Port:KT-7R-C3\n" + r.Dots(r.FirmwareSize()).substr(1) + "\nSuccess !!!\n" +
                          ENTER;
                 },
                 0, {"C3"}, {"A1", "B2"}, ""},
        CUsbCase{"SerialNumberMatchingNone", {"--usb", "A1,B2"}, {"fw.bin", "-USB", "#X9"},
                 [](const EndToEndUsbRun& r) {
                   return r.Start() +
                          "Failure !!! - Can't find the terminal with serial-X9\n" + ENTER;
                 },
                 1, {}, {"A1", "B2"}, ""},
        CUsbCase{"NoTerminal", {}, {"fw.bin", "-USB"},
                 [](const EndToEndUsbRun& r) { return r.Start() + COMPLETED; }, 1,
                 {}, {},
                 "no KT-7R terminal found on USB (vendor 0x1209, product 0x0001): check that one is plugged in and "
                 "switched on"}));

// A folder given as the firmware fails the run before hidapi is used at all:
// no terminal is listed, opened or sent anything.
TEST_F(EndToEndUsb, FolderAsFirmwareFailsBeforeAnyTerminalIsReached) {
  StartSim({"--usb", "A1"});
  const CBrimloadRun run = RunBrimload({"fwdir", "-USB"});
  ASSERT_FALSE(run.m_result.m_bTimedOut) << run.m_result.Describe();
  EXPECT_EQ(run.m_result.m_strStdout, Start("fwdir") + "\nFailure !!! - Upgrade fail!!\n" + ENTER);
  EXPECT_EQ(run.m_result.m_nExitStatus, 1);
  EXPECT_NE(run.m_result.m_strStderr.find("brimload: fwdir is a folder, not a regular file\n"), std::string::npos)
      << run.m_result.m_strStderr;
  const CProcessResult sim = StopSim();
  const std::string strPid = std::to_string(run.m_nPid);
  // It did reach the bus, through the watch of plug-ins, so the sim would have seen any hidapi call.
  EXPECT_NE(sim.m_strStdout.find("process " + strPid + " connected through the libudev stand-in"), std::string::npos)
      << sim.m_strStdout;
  EXPECT_EQ(sim.m_strStdout.find("process " + strPid + " connected through the hidapi stand-in"), std::string::npos)
      << sim.m_strStdout;
  EXPECT_FALSE(WasReceived("A1"));
}

TEST_F(EndToEndUsb, PackageArrivesByteExactAndIsDeleted) {
  const std::vector<uint8_t> ipl = Firmware(1001), boot = Firmware(2050), kernel = Firmware(5000);
  m_folder.WriteFile("fw/System1.bin", ipl);
  m_folder.WriteFile("fw/System2.bin", boot);
  m_folder.WriteFile("fw/kernel.bin", kernel);
  StartSim({"--usb", "A1"});
  const CBrimloadRun run = RunBrimload({"fw/kernel.bin", "-USB", "#A1"});
  ExpectStandIns(run);
  const std::vector<uint8_t> package = ExpectedPackage({ipl, boot, kernel});
  EXPECT_EQ(run.m_result.m_strStdout, Start("fw/kernel.bin") + ".USB Port:KT-7R-A1\n" + Dots(package.size()).substr(1) +
                                          "\nSuccess !!!\n" + ENTER);
  EXPECT_EQ(run.m_result.m_nExitStatus, 0) << run.m_result.m_strStderr;
  StopSim();
  EXPECT_EQ(ReadWholeFile(Received("A1")), package);
  EXPECT_TRUE(m_folder.PackageNames("fw").empty());
}

// Unplugged mid-transfer, the terminal is named as unplugged and the run ends
// well before the answer time-outs would end it: told by the removal monitor,
// or, where no device change is heard (the system's libudev sees nothing of
// the simulated bus), by the reads and writes that find the device gone. A
// read that fails is such a finding on its own: where the device stays
// listed and no change is told, so that neither the removal monitor nor the
// periodic listing could find it, the failed read ends the transfer at once.
TEST_F(EndToEndUsb, UnpluggedDuringTheTransferIsNamedAndEndsTheRunSoon) {
  m_firmware = Firmware(16 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  const std::string strHidApiOnly = m_folder.MakeFolder("hidapi-only");
  ASSERT_EQ(symlink((STANDIN_DIR + "/libhidapi-hidraw.so.0").c_str(), (strHidApiOnly + "/libhidapi-hidraw.so.0").c_str()),
            0);
  struct CGone {
    const char* m_pszName;
    const char* m_pszFault;
    const char* m_pszSimLine;  // what the simulator says it did
  };
  for (const CGone& gone : {CGone{"unplugged", "--unplug-after", "kt7r-sim: A1: unplugged\n"},
                            CGone{"its reads failing, still listed, no change told", "--fail-reads-after",
                                  "kt7r-sim: A1: open handles failed, still listed\n"}}) {
    for (const std::string& strLibraries : {STANDIN_DIR, strHidApiOnly}) {
      SCOPED_TRACE(std::string(gone.m_pszName) + ", " + strLibraries);
      StartSim({"--usb", "A1", gone.m_pszFault, "A1:3"});
      const CBrimloadRun run = RunBrimload({"fw.bin", "-USB", "#A1"}, true, strLibraries);
      if (strLibraries == STANDIN_DIR) {
        ExpectStandIns(run);
      } else {
        // The symbolic link resolved: the stand-in of hidapi, the system's libudev.
        EXPECT_NE(run.m_strLibraries.find(STANDIN_DIR + "/libhidapi-hidraw.so.0\n"), std::string::npos)
            << run.m_strLibraries;
        EXPECT_EQ(run.m_strLibraries.find(STANDIN_DIR + "/libudev"), std::string::npos) << run.m_strLibraries;
      }
      const std::string strEnd = "\nFailure !!! - Upgrade fail!!\n" + ENTER;
      const std::string& strOut = run.m_result.m_strStdout;
      EXPECT_EQ(strOut.rfind(Start() + ".USB Port:KT-7R-A1\n", 0), 0u) << strOut;
      EXPECT_TRUE(strOut.size() > strEnd.size() &&
                  strOut.compare(strOut.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
          << strOut;
      EXPECT_EQ(run.m_result.m_nExitStatus, 1);
      EXPECT_NE(run.m_result.m_strStderr.find("brimload: the USB terminal was unplugged during the transfer: plug it "
                                              "in again and upgrade it again\n"),
                std::string::npos)
          << run.m_result.m_strStderr;
      // Five answer time-outs of 3 s would take 15 s.
      EXPECT_LT(run.m_elapsed, std::chrono::seconds(10));
      const CProcessResult sim = StopSim();
      EXPECT_NE(sim.m_strStdout.find(gone.m_pszSimLine), std::string::npos) << sim.m_strStdout;
      EXPECT_EQ(sim.m_strStdout.find("kt7r-sim: A1: unplugged\n") != std::string::npos,
                std::string(gone.m_pszFault) == "--unplug-after")
          << sim.m_strStdout;
      EXPECT_FALSE(WasReceived("A1"));
    }
  }
}

// Two runs started on one terminal: the first holds it from its Open to its
// Close, and the second, a process of its own, finds it in use and sends it
// nothing, so no frame of one run ever reaches the terminal among the other's.
// A terminal that stops answering, whose simulator ends after that upgrade
// (--count): the terminal knows the host will give up, but the host learns it
// only from its own last time-out, and must not see the terminal leave the
// bus before: it names the silence, not an unplug.
TEST_F(EndToEndUsb, SilenceStaysSilenceWhenTheSimulatorEndsAfterItsCount) {
  StartSim({"--usb", "A1", "--count", "1", "--silent", "1:5"});
  const CBrimloadRun run = RunBrimload({"fw.bin", "-USB"});
  EXPECT_EQ(run.m_result.m_nExitStatus, 1) << run.m_result.Describe();
  EXPECT_NE(run.m_result.m_strStderr.find("brimload: block 1 was not accepted after five tries: no answer"),
            std::string::npos)
      << run.m_result.m_strStderr;
  EXPECT_EQ(run.m_result.m_strStderr.find("unplugged"), std::string::npos) << run.m_result.m_strStderr;
  ASSERT_TRUE(m_pSim->Ended(10000)) << "ends by itself after its count";
  const CProcessResult sim = m_pSim->Wait(1000);
  m_pSim.reset();
  EXPECT_EQ(sim.m_nExitStatus, 0) << sim.Describe();
  EXPECT_NE(sim.m_strStdout.find("the host gave up on firmware block 1 after five failed reads"), std::string::npos)
      << sim.m_strStdout;
}

TEST_F(EndToEndUsb, SecondRunFindsTheTerminalInUseAndLeavesItAlone) {
  m_firmware = Firmware(100 * 1024);
  m_folder.WriteFile("fw.bin", m_firmware);
  StartSim({"--usb", "A1", "--report-ms", "3"});
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"fw.bin", "-USB"};
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_environment = {"KT7R_SIM_BUS=" + m_strBus, "LD_LIBRARY_PATH=" + STANDIN_DIR};
  spec.m_bCloseStdin = false;
  CChildProcess first;
  std::string strError;
  ASSERT_TRUE(first.Start(spec, &strError)) << strError;
  // Past the time stamp, into the firmware: the first run holds the terminal.
  ASSERT_TRUE(first.WaitForStdout(Start() + "USB Port:KT-7R-A1\n..", 20000)) << first.Stdout();

  const CBrimloadRun second = RunBrimload({"fw.bin", "-USB"});
  ExpectStandIns(second);
  EXPECT_EQ(second.m_result.m_strStdout, Start() + "USB Port:KT-7R-A1\n" + COMPLETED_TEXT + ENTER);
  EXPECT_EQ(second.m_result.m_nExitStatus, 1);
  EXPECT_NE(second.m_result.m_strStderr.find(m_strBus + ".dev/hidraw0: in use by another run (another brimload is upgrading it)"), std::string::npos)
      << second.m_result.m_strStderr;

  first.CloseStdin();
  const CProcessResult firstResult = first.Wait(60000);
  EXPECT_EQ(firstResult.m_strStdout, Start() + Upgraded("A1") + COMPLETED_TEXT + ENTER);
  EXPECT_EQ(firstResult.m_nExitStatus, 0) << firstResult.m_strStderr;
  const CProcessResult sim = StopSim();
  EXPECT_NE(sim.m_strStdout.find("kt7r-sim: A1: upgrade 1: "), std::string::npos) << sim.m_strStdout;
  EXPECT_EQ(sim.m_strStdout.find("kt7r-sim: A1: upgrade 2: "), std::string::npos) << sim.m_strStdout;
  EXPECT_EQ(ReadWholeFile(Received("A1")), m_firmware);
}

// A terminal whose device refuses the user is named with the reason, whether
// the refusal comes at the listing's first open or only at the upgrade's own.
TEST_F(EndToEndUsb, OpenRefusedForWantOfPermissionIsNamed) {
  // The listing opens each terminal to read its strings: count those opens.
  StartSim({"--usb", "A1"});
  const CBrimloadRun listing = RunBrimload({"--list"}, false);
  ASSERT_EQ(listing.m_result.m_nExitStatus, 0) << listing.m_result.Describe();
  const CProcessResult counted = StopSim();
  size_t nListingOpens = 0;
  for (size_t n = 0; (n = counted.m_strStdout.find("kt7r-sim: A1: opened by", n)) != std::string::npos; ++n)
    ++nListingOpens;

  struct CCase {
    size_t nOpensAllowed;
    std::vector<std::string> arguments;
    std::string strOutcome;
  };
  const CCase cases[] = {
      {0, {"fw.bin", "-USB"}, "Completed!!!\n"},
      {0, {"fw.bin", "-USB", "#A1"}, "Failure !!! - Can't find the terminal with serial-A1\n"},
      {nListingOpens, {"fw.bin", "-USB", "#A1"}, "Failure !!! - Couldn't open USB Port:\n"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.arguments.back() + " after " + std::to_string(c.nOpensAllowed) + " opens");
    StartSim({"--usb", "A1", "--refuse-open", "A1:EACCES:" + std::to_string(c.nOpensAllowed)});
    // Root may open any mode: the run is made as a user without rights.
    const bool bRoot = geteuid() == 0;
    if (bRoot) {
      ASSERT_EQ(chmod(m_strBus.c_str(), 0666), 0);
    }
    const CBrimloadRun run = RunBrimload(c.arguments, true, STANDIN_DIR, bRoot ? UNPRIVILEGED_USER : -1);
    ExpectStandIns(run);
    EXPECT_EQ(run.m_result.m_strStdout, Start() + c.strOutcome + ENTER);
    EXPECT_EQ(run.m_result.m_nExitStatus, 1);
    // It names the device and the want of permission, never "no terminal found".
    const std::string& strErr = run.m_result.m_strStderr;
    EXPECT_NE(strErr.find(m_strBus + ".dev/hidraw0"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("ermission denied"), std::string::npos) << strErr;
    // And what to do: the rule, as installed or to be installed, and a replug;
    // a build of this source tree offers the tree's own rule.
    EXPECT_NE(strErr.find("70-kt7r.rules"), std::string::npos) << strErr;
    EXPECT_NE(strErr.find("replug"), std::string::npos) << strErr;
    if (FindInstalledUdevRule().empty() && !SourceTreeRule().empty()) {
      EXPECT_NE(strErr.find("sudo cp " + SourceTreeRule() + " /etc/udev/rules.d/"), std::string::npos) << strErr;
    }
    EXPECT_EQ(strErr.find("no KT-7R terminal found"), std::string::npos) << strErr;
    const CProcessResult sim = StopSim();
    EXPECT_EQ(sim.m_strStdout.find("kt7r-sim: A1: upgrade"), std::string::npos) << sim.m_strStdout;
  }
}

TEST_F(EndToEndUsb, ListNamesEveryTerminalOrSaysThereIsNone) {
  StartSim({"--usb", "A1,B2,C3"});
  CBrimloadRun run = RunBrimload({"--list"}, false);
  ExpectStandIns(run);
  EXPECT_EQ(run.m_result.m_strStdout, "1  KT-7R-A1  #A1\n2  KT-7R-B2  #B2\n3  KT-7R-C3  #C3\n");
  EXPECT_EQ(run.m_result.m_nExitStatus, 0);
  StopSim();

  StartSim({});
  run = RunBrimload({"--list"}, false);
  ExpectStandIns(run);
  EXPECT_EQ(run.m_result.m_strStdout, "");
  EXPECT_EQ(run.m_result.m_strStderr,
            "brimload: no KT-7R terminal found on USB (vendor 0x1209, product 0x0001): check that one is plugged in "
            "and switched on\n");
  EXPECT_EQ(run.m_result.m_nExitStatus, 1);
}

// A bus of 32 terminals is listed whole, each once, in the bus's order. The
// bound is generous (the time is a benchmark figure): it catches a pause per
// terminal, which made this take 6.5 s.
TEST_F(EndToEndUsb, ListNamesThirtyTwoTerminalsWithoutAPauseEach) {
  std::string strSerials;
  std::string strExpected;
  for (int n = 1; n <= 32; ++n) {
    const std::string strSerial = "S" + std::to_string(n);
    if (n > 1) strSerials += ',';
    strSerials += strSerial;
    strExpected.append(std::to_string(n)).append("  KT-7R-").append(strSerial).append("  #").append(strSerial) += '\n';
  }
  StartSim({"--usb", strSerials});
  const CBrimloadRun run = RunBrimload({"--list"}, false);
  ExpectStandIns(run);
  EXPECT_EQ(run.m_result.m_strStdout, strExpected);
  EXPECT_EQ(run.m_result.m_nExitStatus, 0) << run.m_result.Describe();
  EXPECT_LT(run.m_elapsed, std::chrono::seconds(10));
}

TEST_F(EndToEndUsb, ALibraryPathWithoutTheStandInsIsCaught) {
  // The check of every run above: with the system's libraries the run finds
  // no terminal, and the check says so instead of letting it pass.
  StartSim({"--usb", "A1"});
  const CBrimloadRun run = RunBrimload({"fw.bin", "-USB"}, true, m_folder.MakeFolder("empty"));
  EXPECT_NE(run.m_strLibraries, StandInsMapped());
  EXPECT_EQ(run.m_strLibraries.find(STANDIN_DIR), std::string::npos) << run.m_strLibraries;
  EXPECT_FALSE(m_pSim->WaitForStdout("kt7r-sim: bus: process " + std::to_string(run.m_nPid), 500));
}

// --sha256 in every USB form: the digest of what is sent (the package when
// the images lie beside the firmware) upgrades, in either letter case, as a
// run without it does, and the log names that digest; any other is refused
// before the bus is watched or listed: the program never reaches the
// stand-ins, no terminal receives anything, no log is opened and no package
// is left behind.
enum EPinnedDigest { PIN_SENT, PIN_FILE_ALONE, PIN_OTHER };
// What standard output shows of each terminal upgraded: in turn (-USB,
// --parallel) or the one chosen (--serial, '#SERIAL').
enum EUpgradeForm { FORM_EACH, FORM_CHOSEN };

struct CUsbPinCase {
  const char* pszName;
  std::vector<std::string> sim;
  std::vector<std::string> options;  // after --sha256 HEX, before the firmware file
  bool bPackage;                     // fw/kernel.bin with its images, else fw.bin
  std::vector<std::string> port;     // -USB and what follows it
  EPinnedDigest ePinned;
  bool bUpperCase;
  EUpgradeForm eForm;
  std::vector<std::string> upgraded;  // when the digest is the one sent
  std::vector<std::string> notUpgraded;
};

void PrintTo(const CUsbPinCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class EndToEndUsbPin : public EndToEndUsb, public testing::WithParamInterface<CUsbPinCase> {};

TEST_P(EndToEndUsbPin, SendsOnlyTheFirmwareOfThatDigest) {
  const CUsbPinCase& c = GetParam();
  const std::vector<uint8_t> ipl = Firmware(1001), boot = Firmware(2050), kernel = Firmware(2000);
  m_folder.WriteFile("fw/kernel.bin", kernel);
  m_folder.WriteFile("fw/System1.bin", ipl);
  m_folder.WriteFile("fw/System2.bin", boot);
  const std::string strFile = c.bPackage ? "fw/kernel.bin" : "fw.bin";
  const std::vector<uint8_t> sent = c.bPackage ? ExpectedPackage({ipl, boot, kernel}) : m_firmware;
  const std::string strSent = ReferenceSha256(sent);
  std::string strPinned = c.ePinned == PIN_SENT         ? strSent
                          : c.ePinned == PIN_FILE_ALONE ? ReferenceSha256(kernel)
                                                        : ReferenceSha256(Firmware(2001));
  if (c.bUpperCase)
    std::transform(strPinned.begin(), strPinned.end(), strPinned.begin(), [](char ch) { return std::toupper(ch); });
  const bool bLog = std::find(c.options.begin(), c.options.end(), "--log") != c.options.end();
  std::vector<std::string> arguments = {"--sha256", strPinned};
  arguments.insert(arguments.end(), c.options.begin(), c.options.end());
  arguments.push_back(strFile);
  arguments.insert(arguments.end(), c.port.begin(), c.port.end());

  StartSim(c.sim);
  const CBrimloadRun run = RunBrimload(arguments);
  ASSERT_FALSE(run.m_result.m_bTimedOut) << run.m_result.Describe();
  const CProcessResult& result = run.m_result;
  const bool bSent = c.ePinned == PIN_SENT;
  if (bSent) {
    ExpectStandIns(run);
    std::string strExpected = Start(strFile);
    for (const std::string& strSerial : c.upgraded) {
      if (c.eForm == FORM_EACH)
        strExpected += "USB Port:KT-7R-" + strSerial + "\n" + Dots(sent.size()) + "\n";
      else
        strExpected += ".USB Port:KT-7R-" + strSerial + "\n" + Dots(sent.size()).substr(1) + "\nSuccess !!!\n";
    }
    strExpected += (c.eForm == FORM_EACH ? COMPLETED_TEXT : "") + ENTER;
    EXPECT_EQ(result.m_strStdout, strExpected);
    EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
    EXPECT_EQ(result.m_strStderr.find("SHA-256"), std::string::npos) << result.m_strStderr;
  } else {
    EXPECT_EQ(result.m_strStdout, "\nFirmware differs : " + strFile +
                                      "\n------------------------------------------\n"
                                      "Failure !!! - Hit <Enter> to continue.\n");
    EXPECT_EQ(result.m_nExitStatus, 2);
    std::string strLower = strPinned;
    std::transform(strLower.begin(), strLower.end(), strLower.begin(), [](char ch) { return std::tolower(ch); });
    const std::string strWhose =
        c.bPackage ? "the SHA-256 of its package (with fw/System1.bin and fw/System2.bin) is " : "its SHA-256 is ";
    EXPECT_NE(result.m_strStderr.find("brimload: " + strFile + ": " + strWhose + strSent + " but --sha256 asks for " +
                                      strLower + ": not sent\n"),
              std::string::npos)
        << result.m_strStderr;
  }
  const CProcessResult sim = StopSim();
  const std::string strPid = std::to_string(run.m_nPid);
  if (!bSent) {
    // Neither the watch of plug-ins nor a listing reached the bus.
    EXPECT_EQ(sim.m_strStdout.find("process " + strPid + " connected"), std::string::npos) << sim.m_strStdout;
  }
  for (const std::string& strSerial : c.upgraded) {
    if (bSent)
      EXPECT_EQ(ReadWholeFile(Received(strSerial)), sent) << strSerial;
    else
      EXPECT_FALSE(WasReceived(strSerial)) << strSerial;
  }
  for (const std::string& strSerial : c.notUpgraded) EXPECT_FALSE(WasReceived(strSerial)) << strSerial;
  EXPECT_TRUE(m_folder.PackageNames("fw").empty());
  if (bLog) {
    ASSERT_EQ(m_folder.Exists("pinned.log"), bSent);
    if (bSent) {
      const std::vector<nlohmann::json> records = ReadLogRecords(m_folder.PathOf("pinned.log"));
      EXPECT_EQ(records.size(), c.upgraded.size());
      for (const nlohmann::json& record : records) EXPECT_EQ(record["sent"]["sha256"], strSent) << record;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EndToEndUsbPin,
    testing::Values(
        CUsbPinCase{"EveryTerminalItsDigest", {"--usb", "A1,B2"}, {}, false, {"-USB"}, PIN_SENT, false, FORM_EACH,
                    {"A1", "B2"}, {}},
        CUsbPinCase{"EveryTerminalAnotherDigest", {"--usb", "A1,B2"}, {}, false, {"-USB"}, PIN_OTHER, false,
                    FORM_EACH, {"A1", "B2"}, {}},
        CUsbPinCase{"SerialOptionItsDigestUpperCase", {"--usb", "A1,B2"}, {"--serial", "B2"}, false, {"-USB"},
                    PIN_SENT, true, FORM_CHOSEN, {"B2"}, {"A1"}},
        CUsbPinCase{"SerialOptionAnotherDigestUpperCase", {"--usb", "A1,B2"}, {"--serial", "B2"}, false, {"-USB"},
                    PIN_OTHER, true, FORM_CHOSEN, {"B2"}, {"A1"}},
        CUsbPinCase{"HashSerialPackageItsDigest", {"--usb", "A1,B2"}, {}, true, {"-USB", "#A1"}, PIN_SENT, false,
                    FORM_CHOSEN, {"A1"}, {"B2"}},
        CUsbPinCase{"HashSerialPackageTheFileAlonesDigest", {"--usb", "A1,B2"}, {}, true, {"-USB", "#A1"},
                    PIN_FILE_ALONE, false, FORM_CHOSEN, {"A1"}, {"B2"}},
        CUsbPinCase{"ParallelPackageItsDigest", {"--usb", "A1"}, {"--parallel", "--log", "pinned.log"}, true,
                    {"-USB"}, PIN_SENT, false, FORM_EACH, {"A1"}, {}},
        CUsbPinCase{"ParallelPackageTheFileAlonesDigest", {"--usb", "A1"}, {"--parallel", "--log", "pinned.log"},
                    true, {"-USB"}, PIN_FILE_ALONE, false, FORM_EACH, {"A1"}, {}},
        CUsbPinCase{"WatchAnotherDigest", {"--usb", "A1"}, {"--watch", "--log", "pinned.log"}, false, {"-USB"},
                    PIN_OTHER, false, FORM_EACH, {"A1"}, {}}),
    [](const testing::TestParamInfo<CUsbPinCase>& info) { return info.param.pszName; });

}  // namespace
