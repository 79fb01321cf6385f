// The upgrade log of the one-after-another forms, in-process on the simulated
// bus: one record per terminal, written for every outcome, with the port, the
// firmware, what was sent (its SHA-256 checked against a computation of the
// test's own), blocks, resends, the time stamp and the reason standard error gave.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/upgrade/DownloadRun.h"
#include "link/TerminalLink.h"
#include "support/ExpectedPackage.h"
#include "support/ReferenceSha256.h"
#include "support/SimUsbDevices.h"
#include "support/UsbRunFixture.h"

namespace {

using nlohmann::json;

// Each test plugs simulated terminals into m_bus, calls Run and then checks three things against
// one another: the console text, the exit status and the log read back through Records(). Run goes
// through RunDownload with the fixture's m_plan, so a test that needs other settings changes the
// plan first. Every call overwrites m_nStatus and m_strErr, so they describe the latest run only.
class DownloadRunLog : public UsbRunFixture {
 protected:
  // Returns standard output and leaves standard error in m_strErr. GoogleTest allows one capture
  // per stream at a time, so a caller must end its own before calling this. The serial number in
  // the plan is replaced on every call, by an empty one by default.
  std::string Run(const char* pszSerial = "") {
    m_plan.m_strSerial = pszSerial;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m_nStatus = RunDownload(m_plan, Context());
    m_strErr = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }

  // The fields every record of this firmware has, whatever its outcome.
  void ExpectFirmwareFields(const json& record) {
    EXPECT_EQ(record["firmware"], m_strFirmware);
    EXPECT_EQ(record["package"], false);
    EXPECT_EQ(record["images"], json::array());
    EXPECT_FALSE(record["start"].get<std::string>().empty());
    // The stamps are compared as text, which needs a format whose text order is time order. Equal
    // stamps pass, since a run may end within one clock step.
    EXPECT_GE(record["end"].get<std::string>(), record["start"].get<std::string>());
  }

  int m_nStatus = -1;
  std::string m_strErr;
};

TEST_F(DownloadRunLog, EveryTerminalInTurnRecordsEachOutcomeWithItsReason) {
  CSimConfig refuses;
  refuses.m_faults.m_bRefuseHeader = true;
  CSimHidDeviceSpec unopenable = TerminalSpec("/dev/hidraw0", L"KT-7R", L"0");
  // EACCES is what the words "permission denied" in the first record's reason come from.
  unopenable.m_nOpenError = EACCES;
  CSimUsbTerminal zeroth(m_bus, unopenable);
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"), refuses);

  const std::string strOut = Run();
  // The terminal that can't be opened leaves nothing on standard output, only on standard error.
  // The refused one gets a single dot before its failure, the closing line still follows, and one
  // failed terminal is enough for status 1.
  EXPECT_EQ(strOut, Start() + "USB Port:KT-7R-1\n" + Dots() + "\n" + "USB Port:KT-7R-2\n" + "." +
                        "\nFailure !!! - Upgrade fail!!\n" + "Completed!!!\n" + ENTER_PROMPT);
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_TRUE(Upgraded(first));

  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 3u);
  // The terminal the listing could not open comes first, named by its device.
  EXPECT_EQ(records[0]["outcome"], "open_failed");
  EXPECT_EQ(records[0]["port"]["device"], "/dev/hidraw0");
  EXPECT_NE(records[0]["reason"].get<std::string>().find("permission denied"), std::string::npos) << records[0];
  // The prefix and the newline are part of the search, so the logged reason must be the whole
  // message line, not a piece of it.
  EXPECT_NE(m_strErr.find("brimload: " + records[0]["reason"].get<std::string>() + "\n"), std::string::npos) << m_strErr;

  const json& upgraded = records[1];
  ExpectFirmwareFields(upgraded);
  // Parsed objects are compared, so key order doesn't matter, but a missing or additional key
  // fails.
  EXPECT_EQ(upgraded["port"], json::parse(R"({"kind":"usb","description":"KT-7R-1","serial":"1","device":"/dev/hidraw1"})"));
  EXPECT_EQ(upgraded["outcome"], "success");
  EXPECT_EQ(upgraded["reason"], "");
  EXPECT_EQ(upgraded["sent"]["sha256"], ReferenceSha256(m_firmware));
  EXPECT_EQ(upgraded["sent"]["size"], m_firmware.size());
  EXPECT_EQ(upgraded["blocks"], 3);
  EXPECT_EQ(upgraded["resends"], 0);
  EXPECT_EQ(upgraded["time_stamp_answered"], true);

  const json& refused = records[2];
  ExpectFirmwareFields(refused);
  EXPECT_EQ(refused["port"]["serial"], "2");
  EXPECT_EQ(refused["outcome"], "failed");
  // The header was refused, so no block counts as sent.
  EXPECT_EQ(refused["blocks"], 0);
  const std::string strReason = refused["reason"];
  EXPECT_EQ(strReason.rfind("the terminal refused the firmware", 0), 0u) << strReason;
  EXPECT_NE(m_strErr.find("brimload: " + strReason + "\n"), std::string::npos) << m_strErr;
}

TEST_F(DownloadRunLog, TerminalNotReachedIsRecordedAsNotFoundOrNotOpened) {
  struct CCase {
    const char* m_pszWhat;
    const char* m_pszSerial;
    bool m_bTerminal;
    int m_nOpensAllowed;
    const char* m_pszOutcome;
    const char* m_pszReasonPart;
  };
  // An empty reason part matches any text, so the second row rests on its other fields. In the
  // last row the single open allowed lets the terminal be found, and a later open fails.
  for (const CCase& c : {CCase{"no terminal at all", "", false, -1, "not_found", "no KT-7R terminal found"},
                         CCase{"no such serial number", "B9", true, -1, "not_found", ""},
                         CCase{"serial number and no terminal", "B9", false, -1, "not_found", "no KT-7R terminal found"},
                         CCase{"the chosen one refuses to be opened", "A1", true, 1, "open_failed",
                               "cannot open the USB terminal /dev/hidraw1"}}) {
    SCOPED_TRACE(c.m_pszWhat);
    std::unique_ptr<CSimUsbTerminal> pTerminal;
    if (c.m_bTerminal) {
      CSimHidDeviceSpec spec = TerminalSpec("/dev/hidraw1", L"KT-7R", L"A1");
      spec.m_nOpensAllowed = c.m_nOpensAllowed;
      pTerminal = std::make_unique<CSimUsbTerminal>(m_bus, spec);
    }
    // The rows share one log. The third row, for example, starts with two records and must leave
    // three, its own last.
    const size_t nBefore = Records().size();
    Run(c.m_pszSerial);
    EXPECT_EQ(m_nStatus, 1);
    const std::vector<json> records = Records();
    ASSERT_EQ(records.size(), nBefore + 1);
    const json& record = records.back();
    EXPECT_EQ(record["outcome"], c.m_pszOutcome);
    EXPECT_EQ(record["port"]["kind"], "usb");
    // A terminal that wasn't found is recorded under the serial number asked for, "B9" or empty.
    EXPECT_EQ(record["port"]["serial"], std::string(c.m_pszOutcome) == "open_failed" ? "A1" : c.m_pszSerial);
    EXPECT_NE(record["reason"].get<std::string>().find(c.m_pszReasonPart), std::string::npos) << record;
    EXPECT_EQ(record["sent"]["size"], 0);
    if (pTerminal) {
      // No session may have reached the terminal.
      EXPECT_TRUE(pTerminal->Stop().empty());
    }
    // The bus outlives the row: the second row's terminal must be gone before the third, which
    // expects none.
    m_bus.Unplug("/dev/hidraw1");
  }
}

// A package: each image with its size and SHA-256, and what was sent is the
// package, as built from the format by the test.
TEST_F(DownloadRunLog, PackageRecordsEveryImageAndThePackageSent) {
  // Different sizes and fill bytes make swapped images show up in the record.
  const std::vector<uint8_t> ipl(700, 0x11), boot(1500, 0x22);
  m_folder.WriteFile("System1.bin", ipl);
  m_folder.WriteFile("System2.bin", boot);
  // argv needs writable characters, so the arguments are local strings that outlive the parse.
  std::string strFirmware = m_strFirmware, strPort = "-USB", strName = "brimload";
  char* argv[] = {strName.data(), strFirmware.data(), strPort.data()};
  testing::internal::CaptureStderr();
  // Parsing fills m_plan and builds the package, so the companion images must already be written.
  ASSERT_EQ(ParseArguments(3, argv, m_plan, m_stop), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(m_plan.m_bPackage);
  const std::vector<uint8_t> package = ExpectedPackage({ipl, boot, m_firmware});
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  Run();
  EXPECT_EQ(m_nStatus, 0) << m_strErr;
  std::vector<CSimSessionResult> results = terminal.Stop();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].m_abFirmware, package);

  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const json& record = records[0];
  EXPECT_EQ(record["firmware"], m_strFirmware);
  EXPECT_EQ(record["package"], true);
  // The folder as the command line takes it from the firmware's path.
  const std::string strFolder = m_strFirmware.substr(0, m_strFirmware.find_last_of("/\\") + 1);
  const json expectedImages = json::array(
      {{{"name", strFolder + "System1.bin"}, {"size", ipl.size()}, {"sha256", ReferenceSha256(ipl)}},
       {{"name", strFolder + "System2.bin"}, {"size", boot.size()}, {"sha256", ReferenceSha256(boot)}},
       {{"name", m_strFirmware}, {"size", m_firmware.size()}, {"sha256", ReferenceSha256(m_firmware)}}});
  // Array comparison is ordered: System1.bin, System2.bin, then the firmware, as they are joined
  // in the package.
  EXPECT_EQ(record["images"], expectedImages);
  EXPECT_EQ(record["sent"]["sha256"], ReferenceSha256(package));
  EXPECT_EQ(record["sent"]["size"], package.size());
}

}  // namespace
