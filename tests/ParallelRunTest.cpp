// --parallel in-process on the simulated bus: every terminal at once, each on
// its own link and thread; standard output (not a terminal) carries each
// terminal's text exactly as the one-after-another form prints it, whole, in
// the order the terminals end; a terminal that is slow, refuses or is
// unplugged neither stops nor holds up the others; one record each.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/firmware/Firmware.h"
#include "app/upgrade/DownloadRun.h"
#include "app/screen/StationModel.h"
#include "app/upgrade/Station.h"
#include "app/cli/RunOptions.h"
#include "link/TerminalLink.h"
#include "support/LogRecords.h"
#include "support/ReferenceSha256.h"
#include "support/SimUsbDevices.h"
#include "support/UsbRunFixture.h"

namespace {

using nlohmann::json;

class ParallelRun : public UsbRunFixture {
 protected:
  void SetUp() override {
    UsbRunFixture::SetUp();
    m_plan.m_options.m_bParallel = true;
  }

  std::string Run() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    m_nStatus = RunDownload(m_plan, Context());
    m_strErr = testing::internal::GetCapturedStderr();
    return testing::internal::GetCapturedStdout();
  }

  std::string UpgradedText(const std::string& strName) const { return "USB Port:" + strName + "\n" + Dots() + "\n"; }

  // The run's text between its start and its end, checked to be the terminals'
  // texts each whole, in some order; returns that order (indexes into texts).
  std::vector<size_t> OrderOfTexts(const std::string& strOut, const std::vector<std::string>& texts) {
    const std::string strEnd = "Completed!!!\n" + ENTER_PROMPT;
    EXPECT_EQ(strOut.rfind(Start(), 0), 0u) << strOut;
    EXPECT_TRUE(strOut.size() >= strEnd.size() && strOut.compare(strOut.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
        << strOut;
    const std::string strMiddle = strOut.substr(Start().size(), strOut.size() - Start().size() - strEnd.size());
    std::vector<size_t> order(texts.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      std::string strJoined;
      for (size_t i : order) strJoined += texts[i];
      if (strJoined == strMiddle) return order;
    } while (std::next_permutation(order.begin(), order.end()));
    ADD_FAILURE() << "not the terminals' texts, each whole:\n" << strMiddle;
    return {};
  }

  int m_nStatus = -1;
  std::string m_strErr;
};

TEST_F(ParallelRun, ThreeTerminalsOneRefusingEachTextWholeAndOneRecordEach) {
  CSimConfig refuses;
  refuses.m_faults.m_bRefuseHeader = true;
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"), refuses);
  CSimUsbTerminal third(m_bus, TerminalSpec("/dev/hidraw3", L"KT-7R", L"3"));

  const std::string strOut = Run();
  OrderOfTexts(strOut, {UpgradedText("KT-7R-1"), "USB Port:KT-7R-2\n.\nFailure !!! - Upgrade fail!!\n",
                        UpgradedText("KT-7R-3")});
  EXPECT_EQ(m_nStatus, 1) << "a terminal was not upgraded";
  EXPECT_TRUE(Upgraded(first));
  EXPECT_TRUE(Upgraded(third));
  // Reasons name their terminal: several are under way at once.
  EXPECT_NE(m_strErr.find("brimload: KT-7R-2: the terminal refused the firmware"), std::string::npos) << m_strErr;

  ASSERT_EQ(Records().size(), 3u);
  for (const char* pszSerial : {"1", "3"}) {
    const std::vector<json> records = RecordsOf(pszSerial);
    ASSERT_EQ(records.size(), 1u) << pszSerial;
    EXPECT_EQ(records[0]["outcome"], "success");
    EXPECT_EQ(records[0]["sent"]["sha256"], ReferenceSha256(m_firmware));
    EXPECT_EQ(records[0]["port"]["device"], std::string("/dev/hidraw") + pszSerial);
  }
  const std::vector<json> refused = RecordsOf("2");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["outcome"], "failed");
  EXPECT_EQ(refused[0]["reason"].get<std::string>().rfind("the terminal refused the firmware", 0), 0u);
}

// The first terminal is slow (its line paced); the second, listed after it,
// ends first and shows first: it was never made to wait. Both get the one
// time stamp of the run.
TEST_F(ParallelRun, SlowTerminalHoldsUpNoOther) {
  CSimConfig slow;
  slow.m_nBaud = 19200;
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"), slow);
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));

  const std::string strOut = Run();
  EXPECT_EQ(OrderOfTexts(strOut, {UpgradedText("KT-7R-1"), UpgradedText("KT-7R-2")}), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(m_nStatus, 0);
  std::vector<CSimSessionResult> slowResults = first.Stop();
  std::vector<CSimSessionResult> fastResults = second.Stop();
  ASSERT_EQ(slowResults.size(), 1u);
  ASSERT_EQ(fastResults.size(), 1u);
  EXPECT_EQ(slowResults[0].m_abFirmware, m_firmware);
  EXPECT_EQ(fastResults[0].m_abFirmware, m_firmware);
  EXPECT_EQ(slowResults[0].m_strTimeStamp, fastResults[0].m_strTimeStamp);
}

TEST_F(ParallelRun, TerminalUnpluggedMidTransferWhileTwoFinish) {
  std::atomic<int> nTraces{0};
  CSimConfig unplugsItself;
  unplugsItself.m_fnTrace = [&](const std::string&) {
    if (++nTraces == 4) m_bus.Unplug("/dev/hidraw2");
  };
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"), unplugsItself);
  CSimUsbTerminal third(m_bus, TerminalSpec("/dev/hidraw3", L"KT-7R", L"3"));

  Run();
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_TRUE(Upgraded(first));
  EXPECT_TRUE(Upgraded(third));
  second.Stop();
  EXPECT_NE(m_strErr.find("brimload: KT-7R-2: the USB terminal was unplugged during the transfer: plug it in again and "
                          "upgrade it again\n"),
            std::string::npos)
      << m_strErr;
  const std::vector<json> records = RecordsOf("2");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "failed");
  EXPECT_EQ(records[0]["reason"],
            "the USB terminal was unplugged during the transfer: plug it in again and upgrade it again");
}

// Beside one that is upgraded, a terminal that another run holds is not
// opened: its text is the one-after-another form's, its record says why.
TEST_F(ParallelRun, TerminalHeldElsewhereIsNotOpenedAndTheOtherIsUpgraded) {
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
  CTerminalLink holder(m_bus);
  ASSERT_EQ(holder.EnumerateTerminals(), 2);
  ASSERT_EQ(holder.Open(PORT_USB, 1), 0);

  const std::string strOut = Run();
  OrderOfTexts(strOut, {"USB Port:KT-7R-1\n", UpgradedText("KT-7R-2")});
  EXPECT_EQ(m_nStatus, 1);
  EXPECT_NE(m_strErr.find("brimload: KT-7R-1: cannot open the USB terminal /dev/hidraw1: in use by another run (another brimload is upgrading it)\n"),
            std::string::npos)
      << m_strErr;
  const std::vector<json> records = RecordsOf("1");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "open_failed");
  EXPECT_EQ(records[0]["reason"], "cannot open the USB terminal /dev/hidraw1: in use by another run (another brimload is upgrading it)");
  holder.Close();
  EXPECT_TRUE(Upgraded(second));
  EXPECT_TRUE(first.Stop().empty());
}

// A stop while several upgrades are under way, as the ending does it from its
// own thread: the links closed, then every upgrade under way recorded, racing
// the upgrades' own threads that end and record. Each terminal has exactly
// one record, interrupted or (one that was through) success. Called on the
// run's parts below RunDownload, which would end the process on the stop.
class ParallelRunStop : public ParallelRun, public testing::WithParamInterface<int> {};

TEST_P(ParallelRunStop, EveryTerminalRecordedOnceWhateverEndsFirst) {
  constexpr int TERMINALS = 4;
  const std::vector<uint32_t> bauds = {9600, 9600, 57600, 57600};
  std::atomic<int> anHeaders[TERMINALS] = {};
  std::atomic<int> nFirmwareBegun{0};
  std::promise<void> everyFirmwareBegun;
  std::vector<std::unique_ptr<CSimUsbTerminal>> terminals;
  for (int i = 0; i < TERMINALS; ++i) {
    CSimConfig config;
    config.m_nBaud = bauds[static_cast<size_t>(i)];
    // The host's second header is the firmware's, after the time stamp's.
    config.m_fnTrace = [&, i](const std::string& strLine) {
      if (strLine.rfind("host: header", 0) == 0 && ++anHeaders[i] == 2 && ++nFirmwareBegun == TERMINALS)
        everyFirmwareBegun.set_value();
    };
    const std::string strSerial = std::to_string(i + 1);
    terminals.push_back(std::make_unique<CSimUsbTerminal>(
        m_bus, TerminalSpec("/dev/hidraw" + strSerial, L"KT-7R", std::wstring(strSerial.begin(), strSerial.end())),
        config));
  }
  std::string strReason;
  const std::shared_ptr<const CFirmware> pFirmware = ReadFirmware(m_plan, true, strReason);
  ASSERT_NE(pFirmware, nullptr) << strReason;
  CTerminalLink listing(m_bus);
  ASSERT_EQ(listing.EnumerateTerminals(), TERMINALS);
  const std::vector<CTerminalInfo> found = listing.GetTerminals();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread stopper([&] {
    if (everyFirmwareBegun.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    m_stop.Interrupt(SIGINT);
    m_stop.Registry().CloseAll();
    m_stop.Registry().RecordEveryUnderWay("interrupted by SIGINT");
  });
  std::vector<CTerminalOutcome> outcomes;
  const bool bEveryTerminalUpgraded = UpgradeInParallel(Context(), pFirmware, found, outcomes);
  stopper.join();
  m_strErr = testing::internal::GetCapturedStderr();
  const std::string strOut = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(m_stop.IsInterrupted()) << "the firmware transfers did not all begin\n" << strOut << m_strErr;
  EXPECT_FALSE(bEveryTerminalUpgraded);

  EXPECT_EQ(Records().size(), static_cast<size_t>(TERMINALS));
  for (int i = 0; i < TERMINALS; ++i) {
    const std::vector<json> records = RecordsOf(std::to_string(i + 1));
    ASSERT_EQ(records.size(), 1u) << "terminal " << i + 1;
    const json& record = records[0];
    if (record["outcome"] == "interrupted") {
      EXPECT_EQ(record["reason"], "interrupted by SIGINT") << record;
    } else {
      EXPECT_EQ(record["outcome"], "success") << record;
    }
    // Far from through when the stop came.
    if (bauds[static_cast<size_t>(i)] == 9600) {
      EXPECT_EQ(record["outcome"], "interrupted") << record;
    }
  }
  for (std::unique_ptr<CSimUsbTerminal>& pTerminal : terminals) pTerminal->Stop();
}

// How long after every firmware transfer has begun the stop comes: at once,
// and as the quicker terminals near their end or have reached it.
INSTANTIATE_TEST_SUITE_P(Delays, ParallelRunStop, testing::Values(0, 150, 600),
                         [](const testing::TestParamInfo<int>& info) { return std::to_string(info.param) + "ms"; });

// A station's stop with a bound for the upgrades under way
// (--finish-within): the quick terminal finishes within it and is upgraded;
// the slow ones are cut at the bound, each recorded once as interrupted and
// named, each text whole; the station writes its end line and ends with
// its outcome. The stop comes from a thread of the test's, as the watch
// thread's first signal would.
TEST_F(ParallelRun, BoundCutsTheUpgradesStillUnderWayAndTheStationEnds) {
  CSimConfig slow;
  slow.m_nBaud = 9600;  // seconds for the firmware: far beyond the bound
  CSimConfig quick;  // unpaced: through in moments, well within the bound
  std::promise<void> firmwareBegun;
  std::atomic<int> nHeaders{0};
  quick.m_fnTrace = [&](const std::string& strLine) {
    // The host's second header is the firmware's, after the time stamp's.
    if (strLine.rfind("host: header", 0) == 0 && ++nHeaders == 2) firmwareBegun.set_value();
  };
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"), slow);
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"), quick);
  CSimUsbTerminal third(m_bus, TerminalSpec("/dev/hidraw3", L"KT-7R", L"3"), slow);
  std::string strReason;
  const std::shared_ptr<const CFirmware> pFirmware = ReadFirmware(m_plan, true, strReason);
  ASSERT_NE(pFirmware, nullptr) << strReason;
  CTerminalLink listing(m_bus);
  ASSERT_EQ(listing.EnumerateTerminals(), 3);
  const std::vector<CTerminalInfo> found = listing.GetTerminals();

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  std::thread stopper([&] {
    if (firmwareBegun.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready) return;
    m_stop.RequestStationStop(SIGTERM);
  });
  std::vector<CTerminalOutcome> outcomes;
  const auto tStart = std::chrono::steady_clock::now();
  const bool bEveryTerminalUpgraded = UpgradeInParallel(Context(), pFirmware, found, outcomes, false, 1);
  const auto tEnded = std::chrono::steady_clock::now();
  stopper.join();
  m_strErr = testing::internal::GetCapturedStderr();
  const std::string strOut = testing::internal::GetCapturedStdout();
  ASSERT_EQ(m_stop.StationStopSignal(), SIGTERM) << "the firmware transfer did not begin\n" << strOut << m_strErr;
  EXPECT_FALSE(bEveryTerminalUpgraded);
  EXPECT_FALSE(m_stop.IsInterrupted());
  // A hang detector, not a timing: the slow ones would take far longer.
  EXPECT_LT(tEnded - tStart, std::chrono::seconds(10));

  const std::string strCut = "brimload: SIGTERM: not finished within 1 s: cut short; 2 upgrades under way recorded "
                             "as interrupted; upgrade again: ";
  EXPECT_TRUE(m_strErr.find(strCut + "KT-7R-1, KT-7R-3\n") != std::string::npos ||
              m_strErr.find(strCut + "KT-7R-3, KT-7R-1\n") != std::string::npos)
      << m_strErr;
  EXPECT_EQ(m_strErr.find("brimload: KT-7R-1: "), std::string::npos) << m_strErr;
  EXPECT_EQ(m_strErr.find("brimload: KT-7R-3: "), std::string::npos) << m_strErr;
  // Each text whole: the cut ones with their dots so far and the failure.
  EXPECT_EQ(strOut.rfind(UpgradedText("KT-7R-2"), 0), 0u) << strOut;
  for (const char* pszName : {"KT-7R-1", "KT-7R-3"}) {
    const size_t nText = strOut.find(std::string("USB Port:") + pszName + "\n.");
    ASSERT_NE(nText, std::string::npos) << strOut;
    const size_t nEnd = strOut.find('\n', strOut.find('\n', nText) + 1);
    EXPECT_EQ(strOut.compare(nEnd, 30, "\nFailure !!! - Upgrade fail!!\n"), 0) << strOut;
  }

  ASSERT_EQ(Records().size(), 3u);
  EXPECT_EQ(RecordsOf("2").at(0)["outcome"], "success");
  EXPECT_TRUE(Upgraded(second));
  for (const char* pszSerial : {"1", "3"}) {
    const std::vector<json> records = RecordsOf(pszSerial);
    ASSERT_EQ(records.size(), 1u) << pszSerial;
    EXPECT_EQ(records[0]["outcome"], "interrupted") << records[0];
    EXPECT_EQ(records[0]["reason"], "interrupted by SIGTERM: not finished within 1 s") << records[0];
  }
  const std::vector<json> session = ReadSessionRecords(m_strLog);
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[1]["event"], "station_end");
  EXPECT_EQ(session[1]["stop"], "SIGTERM");
  EXPECT_EQ(session[1]["upgrades"]["success"], 1);
  EXPECT_EQ(session[1]["upgrades"]["interrupted"], 2);
  first.Stop();
  third.Stop();
}

TEST_F(ParallelRun, NoTerminalAtAll) {
  EXPECT_EQ(Run(), Start() + "Completed!!!\n" + ENTER_PROMPT);
  EXPECT_EQ(m_nStatus, 1);
  const std::vector<json> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "not_found");
}

}  // namespace
