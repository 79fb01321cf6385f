// The download run's USB paths on the simulated bus, in-process: the search by
// serial number and the loop over every terminal, with their exact output.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "app/cli/RunPlan.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/DownloadRun.h"
#include "app/upgrade/RunContext.h"
#include "link/TerminalLink.h"
#include "platform/StandardDescriptors.h"
#include "support/SimUsbDevices.h"
#include "support/SimUsbTerminal.h"
#include "support/TempFolder.h"

namespace {

// Plugs simulated KT-7R terminals into one simulated bus, runs the download in-process and
// compares its output, its status and the bytes that arrived. A test makes its terminals on m_bus,
// calls Run, which captures standard output and keeps the status in m_nStatus, and then stops the
// terminals to read their session results. An empty result list means that no session took place
// with that terminal. The bus outlives a single Run, so a test that loops over cases has to unplug
// what it plugged in. One test drives CTerminalLink directly, to look at the reply and a larger
// file.
const std::string ENTER = "Hit <Enter> to continue.\n";

// GoogleTest builds a new fixture for each test, so no terminal, status or serial number carries
// over from one test to the next. The terminals are locals of the tests and are gone before the
// bus they refer to.
class DownloadRunUsb : public testing::Test {
 protected:
  void SetUp() override {
    // End of input counts as Enter.
    ASSERT_NE(std::freopen(NULL_DEVICE_NAME, "r", stdin), nullptr);
    // Not a multiple of 1024, so the last block is a partial one: 3000 bytes are two full blocks
    // and 952 bytes.
    m_firmware.resize(3000);
    // The cast keeps the low eight bits: byte 19 is 247, and byte 20 is 260 - 256 = 4.
    for (size_t i = 0; i < m_firmware.size(); ++i) m_firmware[i] = static_cast<uint8_t>(i * 13);
    m_strFirmware = m_folder.WriteFile("fw.bin", m_firmware);
    m_plan.m_nPortKind = PORT_USB;
    m_plan.m_strFirmware = m_strFirmware;
    // The firmware file itself is what gets sent. Upgraded relies on this when it compares the
    // received bytes with m_firmware.
    m_plan.m_strSendPath = m_strFirmware;
  }

  // Runs the download and returns what it printed.
  std::string Run(const char* pszSerial = "") {
    // Set on every call because m_plan lives on between runs. The empty default takes the
    // terminals in turn; any other text starts the search by serial number.
    m_plan.m_strSerial = pszSerial;
    CRunContext context{&m_bus, nullptr, &m_stop};
    context.m_nReadTimeoutMs = m_nReadTimeoutMs;
    // GoogleTest allows one capture of a stream at a time, so this one must be closed before Run
    // returns. Standard error is a separate stream: a test that wants it starts that capture
    // before calling Run and reads it afterwards.
    testing::internal::CaptureStdout();
    m_nStatus = RunDownload(m_plan, context);
    return testing::internal::GetCapturedStdout();
  }

  // The dots of one terminal: the time-stamp request's block, then the firmware's.
  std::string Dots() const { return std::string(1, '.') + std::string((m_firmware.size() + 1023) / 1024, '.'); }
  // The path is the full one in the temporary folder, as the plan has it. This text precedes the
  // outcome of the search, so it is expected even when no terminal is found.
  std::string Start() const { return "\nStart to download file:" + m_strFirmware + "\n"; }

  // Stops the terminal, so call it once, after the run. Exactly one session must have received the
  // whole file unchanged; two sessions count as not upgraded. Deviations from the protocol are
  // reported as test failures of their own and do not change the returned value.
  bool Upgraded(CSimUsbTerminal& terminal) {
    std::vector<CSimSessionResult> results = terminal.Stop();
    for (const CSimSessionResult& result : results) EXPECT_FALSE(result.HasDeviations()) << result.Summary();
    return results.size() == 1 && results[0].m_bFirmwareComplete && results[0].m_abFirmware == m_firmware;
  }

  CTempFolder m_folder;
  std::vector<uint8_t> m_firmware;
  std::string m_strFirmware;
  // Declared in the fixture so that it is still there when the terminals and links of a test body
  // are destroyed.
  CSimHidBus m_bus;
  CRunPlan m_plan;
  CRunStop m_stop;
  uint32_t m_nReadTimeoutMs = 0;  // 0: the link's own
  // Neither 0 nor 1, the statuses the tests expect, so a check made without a run fails.
  int m_nStatus = -1;
};

// The text that --list shows for a terminal chooses that terminal, also when
// it is a part of another's serial number.
TEST_F(DownloadRunUsb, WholeSerialNumberChoosesItsTerminal) {
  // The partial match comes first on the bus: "A12" is also the start of "A1234", so a search that
  // took the first fit would upgrade the wrong terminal.
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1234"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"A12"));
  std::string strOut = Run("A12");
  // In a search the time-stamp block's dot is printed before the terminal's name, and the
  // firmware's dots after it. With 3000 bytes Dots() is four dots: one goes before "USB Port:" and
  // substr(1) leaves three. The loop over every terminal prints the name first and then all four.
  EXPECT_EQ(strOut, Start() + "." + "USB Port:KT-7R-A12\n" + Dots().substr(1) + "\nSuccess !!!\n" + ENTER);
  EXPECT_EQ(m_nStatus, 0);
  EXPECT_TRUE(first.Stop().empty());
  EXPECT_TRUE(Upgraded(second));
}

// A part of a serial number that fits one terminal only chooses it, as ever.
TEST_F(DownloadRunUsb, PartOfASerialNumberThatFitsOneTerminalChoosesIt) {
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"B77"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"A1234"));
  std::string strOut = Run("A12");
  // The name printed has the terminal's whole serial number, not the part that was searched for.
  EXPECT_EQ(strOut, Start() + "." + "USB Port:KT-7R-A1234\n" + Dots().substr(1) + "\nSuccess !!!\n" + ENTER);
  EXPECT_EQ(m_nStatus, 0);
  EXPECT_TRUE(first.Stop().empty());
  EXPECT_TRUE(Upgraded(second));
}

// A text that fits several terminals and is none's serial number, or the
// serial number of several, chooses none; standard error says which it fits.
TEST_F(DownloadRunUsb, TextThatFitsSeveralTerminalsChoosesNone) {
  struct CCase {
    const char* m_pszSerial;
    const wchar_t* m_pszFirst;
    const wchar_t* m_pszSecond;
    const char* m_pszAdvice;
  };
  // In the first case "A12" begins both serial numbers and equals neither, so a longer text would
  // decide. In the second it equals both, so no text could, and the advice differs.
  for (CCase c : {CCase{"A12", L"A1234", L"A1299", "give the whole serial number"},
                  CCase{"A12", L"A12", L"A12", "cannot tell them apart"}}) {
    SCOPED_TRACE(c.m_pszAdvice);
    CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", c.m_pszFirst));
    CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", c.m_pszSecond));
    testing::internal::CaptureStderr();
    std::string strOut = Run(c.m_pszSerial);
    const std::string strErr = testing::internal::GetCapturedStderr();
    EXPECT_EQ(strOut, Start() + "Failure !!! - Can't find the terminal with serial-A12\n" + ENTER);
    EXPECT_EQ(m_nStatus, 1);
    for (const std::string& strPart : {std::string("/dev/hidraw1"), std::string("/dev/hidraw2"),
                                      std::string(c.m_pszAdvice)})
      EXPECT_NE(strErr.find(strPart), std::string::npos) << strErr;
    EXPECT_TRUE(first.Stop().empty());
    EXPECT_TRUE(second.Stop().empty());
    // Both passes use the same bus and the same device paths, so the first pass's terminals must
    // go before the second plugs in its own.
    m_bus.Unplug("/dev/hidraw1");
    m_bus.Unplug("/dev/hidraw2");
  }
}

TEST_F(DownloadRunUsb, SerialNumberNotFound) {
  struct CCase {
    const char* pszSerial;
    bool bTerminals;
  };
  // The match is case-sensitive, so "a1234" misses "A1234". The text must lie within the serial
  // number, not the other way round, so "A1234X" misses too. The last case has the right text but
  // an empty bus, and the output has the same form.
  for (CCase c : {CCase{"a1234", true}, CCase{"A1234X", true}, CCase{"A1234", false}}) {
    std::unique_ptr<CSimUsbTerminal> pTerminal;
    if (c.bTerminals) pTerminal = std::make_unique<CSimUsbTerminal>(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1234"));
    std::string strOut = Run(c.pszSerial);
    EXPECT_EQ(strOut, Start() + "Failure !!! - Can't find the terminal with serial-" + c.pszSerial + "\n" + ENTER)
        << c.pszSerial;
    EXPECT_EQ(m_nStatus, 1);
    if (pTerminal) {
      EXPECT_TRUE(pTerminal->Stop().empty());
    }
    m_bus.Unplug("/dev/hidraw1");
  }
}

TEST_F(DownloadRunUsb, EveryTerminalInTurnSkippingOneThatCannotBeOpened) {
  // The second terminal is listed, then goes away while the first is upgraded.
  std::atomic<bool> bUnplugged{false};
  CSimConfig unplugsTheSecond;
  unplugsTheSecond.m_fnTrace = [&](const std::string&) {
    // exchange returns the old value, so just the first trace of the first terminal unplugs the
    // second. By then the listing is done and the second is still to be opened.
    if (!bUnplugged.exchange(true)) m_bus.Unplug("/dev/hidraw2");
  };
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"), unplugsTheSecond);
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
  CSimUsbTerminal third(m_bus, TerminalSpec("/dev/hidraw3", L"KT-7R", L"3"));

  std::string strOut = Run();
  // The second terminal's name is printed before the attempt to open it, so it stands there
  // without dots. The loop goes on to the third and still ends with "Completed!!!"; the status
  // alone tells the failure here.
  EXPECT_EQ(strOut, Start() + "USB Port:KT-7R-1\n" + Dots() + "\n" + "USB Port:KT-7R-2\n" + "USB Port:KT-7R-3\n" +
                        Dots() + "\n" + "Completed!!!\n" + ENTER);
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_TRUE(Upgraded(first));
  EXPECT_TRUE(Upgraded(third));
  EXPECT_TRUE(second.Stop().empty());
}

TEST_F(DownloadRunUsb, SearchedTerminalThatCannotBeOpened) {
  // Listed (the listing opens it), then it refuses to be opened.
  CSimHidDeviceSpec spec = TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1234");
  // The listing uses up the one open, so the run finds the terminal but fails to open it for the
  // upgrade. That gives "Couldn't open" rather than "Can't find".
  spec.m_nOpensAllowed = 1;
  CSimUsbTerminal terminal(m_bus, spec);
  std::string strOut = Run("A1234");
  EXPECT_EQ(strOut, Start() + "Failure !!! - Couldn't open USB Port:\n" + ENTER);
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_TRUE(terminal.Stop().empty());
}

TEST_F(DownloadRunUsb, TerminalUnpluggedDuringTheTransferIsSaidToBe) {
  // The terminal goes away once the firmware's transfer has begun.
  std::atomic<int> nTraces{0};
  CSimConfig unplugsItself;
  unplugsItself.m_fnTrace = [&](const std::string&) {
    // The comparison is with one exact count, so the unplugging happens once, however many traces
    // follow.
    if (++nTraces == 4) m_bus.Unplug("/dev/hidraw1");
  };
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1"), unplugsItself);
  testing::internal::CaptureStderr();
  const std::string strOut = Run("A1");
  const std::string strErr = testing::internal::GetCapturedStderr();
  // Searched for rather than compared whole, because the number of dots before it depends on how
  // far the transfer got.
  EXPECT_NE(strOut.find("\nFailure !!! - Upgrade fail!!\n"), std::string::npos) << strOut;
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_NE(strErr.find("brimload: the USB terminal was unplugged during the transfer: plug it in again and upgrade "
                        "it again\n"),
            std::string::npos)
      << strErr;
  terminal.Stop();
}

// Without the removal monitor (no notifications) the unplugging is found by
// the reads and writes that fail: the transfer ends at once, not after its
// time-outs, with the same outcome and reason.
TEST_F(DownloadRunUsb, TerminalUnpluggedWithoutAMonitorEndsTheTransferAtOnce) {
  m_bus.SetWatchAvailable(false);
  // Run hands this to the link. It is also the bound on the elapsed time below, so a single read
  // that waited out its full time-out would fail the test.
  m_nReadTimeoutMs = 10000;
  std::atomic<int> nTraces{0};
  CSimConfig unplugsItself;
  unplugsItself.m_fnTrace = [&](const std::string&) {
    if (++nTraces == 4) m_bus.Unplug("/dev/hidraw1");
  };
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1"), unplugsItself);
  testing::internal::CaptureStderr();
  const auto tStart = std::chrono::steady_clock::now();
  const std::string strOut = Run("A1");
  const auto elapsed = std::chrono::steady_clock::now() - tStart;
  const std::string strErr = testing::internal::GetCapturedStderr();
  EXPECT_LT(elapsed, std::chrono::milliseconds(m_nReadTimeoutMs)) << "the transfer waited for its time-outs";
  EXPECT_NE(strOut.find("\nFailure !!! - Upgrade fail!!\n"), std::string::npos) << strOut;
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_NE(strErr.find("brimload: the USB terminal was unplugged during the transfer: plug it in again and upgrade "
                        "it again\n"),
            std::string::npos)
      << strErr;
  terminal.Stop();
}

TEST_F(DownloadRunUsb, EveryTerminalInTurnOneRefusingTheFirmware) {
  CSimConfig refuses;
  // The terminal answers the time-stamp request and then refuses the firmware's header, so it has
  // a session but no complete firmware.
  refuses.m_faults.m_bRefuseHeader = true;
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"), refuses);
  CSimUsbTerminal third(m_bus, TerminalSpec("/dev/hidraw3", L"KT-7R", L"3"));

  std::string strOut = Run();
  // The second gets the time-stamp request's block, and no firmware block.
  EXPECT_EQ(strOut, Start() + "USB Port:KT-7R-1\n" + Dots() + "\n" + "USB Port:KT-7R-2\n" + "." +
                        "\nFailure !!! - Upgrade fail!!" + "\n" + "USB Port:KT-7R-3\n" + Dots() + "\n" +
                        "Completed!!!\n" + ENTER);
  EXPECT_EQ(m_nStatus, 1) << "a terminal was not upgraded";
  EXPECT_TRUE(Upgraded(first));
  EXPECT_TRUE(Upgraded(third));
  std::vector<CSimSessionResult> results = second.Stop();
  // Fatal on purpose: the lines below read results[0], which must exist.
  ASSERT_EQ(results.size(), 1u);
  // The refusal is the terminal's doing, so the host's side of the session must still be without
  // deviations.
  EXPECT_FALSE(results[0].HasDeviations()) << results[0].Summary();
  EXPECT_TRUE(results[0].m_bTimeStamp);
  EXPECT_FALSE(results[0].m_bFirmwareComplete);
}

TEST_F(DownloadRunUsb, EveryTerminalUpgradedEndsWithStatusZero) {
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
  std::string strOut = Run();
  EXPECT_EQ(strOut, Start() + "USB Port:KT-7R-1\n" + Dots() + "\n" + "USB Port:KT-7R-2\n" + Dots() + "\n" +
                        "Completed!!!\n" + ENTER);
  // "Completed!!!" also ends runs in which a terminal failed; status 0 is what says that both were
  // upgraded.
  EXPECT_EQ(m_nStatus, 0);
  EXPECT_TRUE(Upgraded(first));
  EXPECT_TRUE(Upgraded(second));
}

TEST_F(DownloadRunUsb, TimeStampAndLargeFirmwareOverUsbArriveByteExact) {
  CSimConfig config;
  // Longer than two blocks of 1024 bytes, so the reply has to be put together from several pieces
  // and kept in order.
  config.m_nReplyLength = 2500;
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"77"), config);
  std::vector<uint8_t> firmware(300 * 1024 + 5);
  // Adding i / 256 shifts the pattern every 256 bytes, so neighbouring blocks differ: byte 0 is 0,
  // while byte 1024 is 1028 modulo 256 = 4. A lost or swapped block would show in the comparison.
  for (size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<uint8_t>(i + i / 256);
  std::string strPath = m_folder.WriteFile("big.bin", firmware);

  CTerminalLink link(m_bus);
  ASSERT_EQ(link.EnumerateTerminals(), 1);
  // Terminals are numbered from 1 in the order of the listing, so EnumerateTerminals has to come
  // first.
  ASSERT_EQ(link.Open(PORT_USB, 1), 0);
  testing::internal::CaptureStdout();
  // The return value is the first byte of the terminal's reply; the whole reply is read from
  // GetReplyData further down.
  EXPECT_EQ(link.SendTimeStamp("20261216150000"), SimReplyByte(0));
  EXPECT_EQ(link.DownloadFile(strPath.c_str()), 0);
  testing::internal::GetCapturedStdout();
  link.Close();

  // The reply must remain readable after Close.
  ASSERT_NE(link.GetReplyData(), nullptr);
  ASSERT_EQ(link.GetReplyData()->size(), 2500u);
  for (uint32_t i = 0; i < 2500; ++i) ASSERT_EQ((*link.GetReplyData())[i], SimReplyByte(i)) << i;
  std::vector<CSimSessionResult> results = terminal.Stop();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].HasDeviations());
  EXPECT_EQ(results[0].m_strTimeStamp, "20261216150000");
  EXPECT_EQ(results[0].m_abFirmware, firmware);
}

// A terminal that is there but cannot be opened (no udev rule, say) is named
// with why on standard error instead of "no terminal found"; standard output
// stays that of a run that found none to use.
TEST_F(DownloadRunUsb, TerminalThatCannotBeOpenedIsNamedNotMissed) {
  CSimHidDeviceSpec spec = TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1");
  // Makes the listing's own open fail, so the terminal does not get into the list. With
  // m_nOpensAllowed = 1 it is listed first and fails later.
  spec.m_nOpenError = EACCES;
  CSimUsbTerminal terminal(m_bus, spec);
  for (const char* pszSerial : {"", "A1"}) {
    SCOPED_TRACE(pszSerial);
    testing::internal::CaptureStderr();
    std::string strOut = Run(pszSerial);
    const std::string strErr = testing::internal::GetCapturedStderr();
    // With no serial number the loop has nothing to go through and ends with "Completed!!!"; with
    // one the search reports that it found none. The status is 1 both times.
    EXPECT_EQ(strOut, Start() + (*pszSerial == '\0' ? std::string("Completed!!!\n")
                                                     : std::string("Failure !!! - Can't find the terminal with serial-A1\n")) +
                          ENTER);
    EXPECT_EQ(m_nStatus, 1);
    EXPECT_NE(strErr.find("brimload: a KT-7R terminal at /dev/hidraw1 cannot be opened: permission denied"),
              std::string::npos)
        << strErr;
    EXPECT_EQ(strErr.find("no KT-7R terminal found"), std::string::npos) << strErr;
  }
  EXPECT_TRUE(terminal.Stop().empty());
}

// Beside terminals that are upgraded, one that cannot be opened is named and
// makes the run's status a failure: not every terminal was upgraded.
TEST_F(DownloadRunUsb, EveryTerminalWithOneThatCannotBeOpenedInTheListing) {
  CSimHidDeviceSpec spec = TerminalSpec("/dev/hidraw1", L"KT-7R", L"1");
  spec.m_nOpenError = EMFILE;
  CSimUsbTerminal first(m_bus, spec);
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
  testing::internal::CaptureStderr();
  std::string strOut = Run();
  const std::string strErr = testing::internal::GetCapturedStderr();
  // The first terminal's name is missing here because it failed in the listing. One that is listed
  // and fails to open later still gets its "USB Port:" line.
  EXPECT_EQ(strOut, Start() + "USB Port:KT-7R-2\n" + Dots() + "\n" + "Completed!!!\n" + ENTER);
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_NE(strErr.find(std::string("brimload: a KT-7R terminal at /dev/hidraw1 cannot be opened: ") +
                        std::strerror(EMFILE)),
            std::string::npos)
      << strErr;
  EXPECT_TRUE(first.Stop().empty());
  EXPECT_TRUE(Upgraded(second));
}

// A terminal that another run holds is left alone, and said to be in use, as
// a busy serial port is; the next terminal is upgraded.
TEST_F(DownloadRunUsb, TerminalThatAnotherRunHoldsIsLeftAlone) {
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
  CTerminalLink holder(m_bus);
  ASSERT_EQ(holder.EnumerateTerminals(), 2);
  // The holder takes the first terminal and sends it nothing, so that terminal has no session
  // result at the end even though it was open throughout both runs.
  ASSERT_EQ(holder.Open(PORT_USB, 1), 0);

  testing::internal::CaptureStderr();
  std::string strOut = Run();
  std::string strErr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(strOut, Start() + "USB Port:KT-7R-1\n" + "USB Port:KT-7R-2\n" + Dots() + "\n" + "Completed!!!\n" + ENTER);
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_NE(strErr.find("brimload: cannot open the USB terminal /dev/hidraw1: in use by another run (another brimload is upgrading it)\n"),
            std::string::npos)
      << strErr;
  EXPECT_TRUE(Upgraded(second));

  testing::internal::CaptureStderr();
  // The same held terminal, now searched for: the listing still finds it, so the run says that it
  // could not be opened, not that it is missing.
  strOut = Run("1");
  strErr = testing::internal::GetCapturedStderr();
  EXPECT_EQ(strOut, Start() + "Failure !!! - Couldn't open USB Port:\n" + ENTER);
  EXPECT_NE(strErr.find("in use by another run (another brimload is upgrading it)"), std::string::npos) << strErr;
  holder.Close();
  EXPECT_TRUE(first.Stop().empty());
}

TEST_F(DownloadRunUsb, NoTerminalAtAll) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(Run(), Start() + "Completed!!!\n" + ENTER);
  // Compared whole, so a further line on standard error would fail the test as well.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "brimload: no KT-7R terminal found on USB (vendor 0x1209, product 0x0001): check that one is plugged in "
            "and switched on\n"
            "brimload: no terminal was found: none was upgraded\n");
  EXPECT_EQ(m_nStatus, 1);
}

}  // namespace
