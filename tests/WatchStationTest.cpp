// --watch in-process on the simulated bus: the terminals present at start and
// each one plugged in later are upgraded, once per plug-in; a line for each
// event; the stop (what the first signal does) takes no new terminal, lets
// the upgrade under way finish, prints the counts and gives the status.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <future>
#include <thread>

#include "app/upgrade/DownloadRun.h"
#include "app/stop/InterruptWatch.h"
#include "app/cli/RunOptions.h"
#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "protocol/Timeouts.h"
#include "support/LogRecords.h"
#include "support/SimUsbDevices.h"
#include "support/TempFolder.h"
#include "support/UsbRunFixture.h"

namespace {

using nlohmann::json;

constexpr int EVENT_WAIT_MS = 20000;

class WatchStation : public UsbRunFixture {
 protected:
  void SetUp() override {
    UsbRunFixture::SetUp();
    m_plan.m_options.m_bWatch = true;
  }
  void TearDown() override {
    if (m_station.valid()) {
      Stop();
      Finish();
      // What the station said while the failure's message was captured with it.
      ADD_FAILURE() << "stopped early; standard output:\n" << m_strOut << "standard error:\n" << m_strErr;
    }
    UsbRunFixture::TearDown();
  }

  // The station on a thread of its own, its output captured; with the
  // process's watcher once UseRunWatcher gave it one.
  void Begin() {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    CRunContext context = Context();
    context.m_pWatcher = m_pWatcher.get();
    m_station = std::async(std::launch::async, [this, context] { return RunDownload(m_plan, context); });
  }
  // A started watcher of the bus, as the main function hands down.
  void UseRunWatcher() {
    m_pWatcher = std::make_unique<CBusWatcher>(m_bus);
    std::string strReason;
    ASSERT_TRUE(m_pWatcher->Start(strReason)) << strReason;
  }
  bool AwaitRecords(size_t nCount) { return WaitForLogRecords(m_strLog, nCount, EVENT_WAIT_MS); }
  // What the first stop signal does; retried until the station is ready for it.
  void Stop() {
    for (int nTry = 0; nTry < EVENT_WAIT_MS / 10 && !m_stop.RequestStationStop(SIGINT); ++nTry)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Waits for the station's end: its status, with its output kept.
  int Finish() {
    const bool bEnded = m_station.wait_for(std::chrono::milliseconds(EVENT_WAIT_MS)) == std::future_status::ready;
    EXPECT_TRUE(bEnded) << "the station did not end";
    const int nStatus = bEnded ? m_station.get() : -1;
    m_strErr = testing::internal::GetCapturedStderr();
    m_strOut = testing::internal::GetCapturedStdout();
    return nStatus;
  }
  size_t Count(const std::string& strLine) const {
    size_t nCount = 0;
    for (size_t n = 0; (n = m_strOut.find(strLine, n)) != std::string::npos; n += strLine.size()) ++nCount;
    return nCount;
  }

  // Declared before the station's run, which uses it.
  std::unique_ptr<CBusWatcher> m_pWatcher;
  std::future<int> m_station;
  std::string m_strOut;
  std::string m_strErr;
};

TEST_F(WatchStation, UpgradesOncePerPlugIn) {
  auto pFirst = std::make_unique<CSimUsbTerminal>(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"));
  Begin();
  ASSERT_TRUE(AwaitRecords(1));
  // Plugged in after the start.
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"B"));
  ASSERT_TRUE(AwaitRecords(2));
  // The first unplugged and plugged in again: a new plug-in, once the
  // station has listed the bus without it (a person takes longer than that).
  EXPECT_TRUE(Upgraded(*pFirst));
  const int nListings = m_bus.GetListingCount();
  m_bus.Unplug("/dev/hidraw1");
  pFirst.reset();
  ASSERT_TRUE(m_bus.WaitForListingCount(nListings + 1, EVENT_WAIT_MS));
  CSimUsbTerminal again(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"));
  ASSERT_TRUE(AwaitRecords(3));
  // A change on the bus lists it again: the two left plugged in are not upgraded again.
  m_bus.NotifyChange();
  CSimUsbTerminal third(m_bus, TerminalSpec("/dev/hidraw3", L"KT-7R", L"C"));
  ASSERT_TRUE(AwaitRecords(4));
  Stop();
  EXPECT_EQ(Finish(), 0) << m_strErr;

  EXPECT_TRUE(Upgraded(second));
  EXPECT_TRUE(Upgraded(again));
  EXPECT_TRUE(Upgraded(third));
  EXPECT_EQ(Count("Plugged in: KT-7R-A at /dev/hidraw1\n"), 2u) << m_strOut;
  EXPECT_EQ(Count("Started: KT-7R-A\n"), 2u) << m_strOut;
  EXPECT_EQ(Count("Upgraded: KT-7R-A\n"), 2u) << m_strOut;
  for (const char* pszName : {"B", "C"}) {
    EXPECT_EQ(Count(std::string("Started: KT-7R-") + pszName + "\n"), 1u) << m_strOut;
    EXPECT_EQ(Count(std::string("Upgraded: KT-7R-") + pszName + "\n"), 1u) << m_strOut;
  }
  EXPECT_EQ(Count("Unplugged: KT-7R-A at /dev/hidraw1\n"), 1u) << m_strOut;
  // No dots, no Enter prompt: a station's output is its events, then the counts.
  EXPECT_EQ(m_strOut.find("..."), std::string::npos) << m_strOut;
  EXPECT_EQ(m_strOut.find("Hit <Enter>"), std::string::npos);
  const std::string strCounts = "Upgraded: 4  Failed: 0\n";
  EXPECT_EQ(m_strOut.substr(m_strOut.size() - strCounts.size()), strCounts) << m_strOut;
  EXPECT_EQ(RecordsOf("A").size(), 2u);
  EXPECT_EQ(RecordsOf("B").size(), 1u);
  for (const json& record : Records()) EXPECT_EQ(record["outcome"], "success") << record;
}

// Each terminal's time stamp is taken when its upgrade begins, not when the
// station started: one plugged in a second later gets a later one.
TEST_F(WatchStation, TerminalPluggedInLaterGetsALaterTimeStamp) {
  CSimUsbTerminal first(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"));
  Begin();
  ASSERT_TRUE(AwaitRecords(1));
  // Past the second the first upgrade was stamped in.
  const std::time_t tUpgraded = std::time(nullptr);
  for (int nTry = 0; nTry < 300 && std::time(nullptr) == tUpgraded; ++nTry)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(std::time(nullptr), tUpgraded);
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"B"));
  ASSERT_TRUE(AwaitRecords(2));
  Stop();
  EXPECT_EQ(Finish(), 0) << m_strErr;

  const std::vector<CSimSessionResult> firstResults = first.Stop();
  const std::vector<CSimSessionResult> secondResults = second.Stop();
  ASSERT_EQ(firstResults.size(), 1u);
  ASSERT_EQ(secondResults.size(), 1u);
  const std::string& strFirst = firstResults[0].m_strTimeStamp;
  const std::string& strSecond = secondResults[0].m_strTimeStamp;
  // YYYYMMDDhhmmss: later as text is later in time.
  for (const std::string* pstrStamp : {&strFirst, &strSecond}) {
    EXPECT_EQ(pstrStamp->size(), 14u) << *pstrStamp;
    EXPECT_EQ(pstrStamp->find_first_not_of("0123456789"), std::string::npos) << *pstrStamp;
  }
  EXPECT_GT(strSecond, strFirst);
}

// Stopped while an upgrade is under way: that one finishes, and then the
// station ends; a terminal plugged in after the stop is left alone.
TEST_F(WatchStation, StopLetsTheUpgradeUnderWayFinish) {
  // The host's second header is the firmware's, after the time stamp's.
  std::promise<void> firmwareBegun;
  std::atomic<int> nHeaders{0};
  CSimConfig slow;
  slow.m_nBaud = 9600;
  slow.m_fnTrace = [&](const std::string& strLine) {
    if (strLine.rfind("host: header", 0) == 0 && ++nHeaders == 2) firmwareBegun.set_value();
  };
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"), slow);
  Begin();
  ASSERT_EQ(firmwareBegun.get_future().wait_for(std::chrono::milliseconds(EVENT_WAIT_MS)), std::future_status::ready);
  Stop();
  CSimUsbTerminal late(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"B"));
  EXPECT_EQ(Finish(), 0) << m_strErr;
  EXPECT_TRUE(Upgraded(terminal));
  EXPECT_TRUE(late.Stop().empty());
  EXPECT_NE(m_strOut.find("Upgraded: KT-7R-A\nUpgraded: 1  Failed: 0\n"), std::string::npos) << m_strOut;
  EXPECT_NE(m_strErr.find("SIGINT: no new terminals"), std::string::npos) << m_strErr;
}

TEST_F(WatchStation, FailedUpgradeMakesTheStatusOne) {
  CSimConfig refuses;
  refuses.m_faults.m_bRefuseHeader = true;
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"), refuses);
  Begin();
  ASSERT_TRUE(AwaitRecords(1));
  Stop();
  EXPECT_EQ(Finish(), 1);
  EXPECT_NE(m_strOut.find("Failed: KT-7R-A: the terminal refused the firmware"), std::string::npos) << m_strOut;
  EXPECT_NE(m_strOut.find("Upgraded: 0  Failed: 1\n"), std::string::npos) << m_strOut;
  EXPECT_EQ(Records()[0]["outcome"], "failed");
}

// A terminal's last attempt is what stands: one that failed, was replugged
// and upgraded, then replugged and upgraded again, leaves the status 0, and
// the station's end in the log counts it once, among the upgraded terminals,
// while its three attempts are counted as attempts.
TEST_F(WatchStation, TerminalUpgradedOnAReplugAfterAFailureCountsAsUpgradedOnce) {
  CSimConfig refuses;
  refuses.m_faults.m_bRefuseHeader = true;
  const std::vector<CSimConfig> attempts = {refuses, {}, {}};
  std::unique_ptr<CSimUsbTerminal> pTerminal;
  for (size_t n = 0; n < attempts.size(); ++n) {
    if (pTerminal) {
      // Unplugged, and plugged in again once the station has listed the bus without it.
      const int nListings = m_bus.GetListingCount();
      m_bus.Unplug("/dev/hidraw1");
      pTerminal.reset();
      ASSERT_TRUE(m_bus.WaitForListingCount(nListings + 1, EVENT_WAIT_MS));
    }
    pTerminal = std::make_unique<CSimUsbTerminal>(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"), attempts[n]);
    if (n == 0) Begin();
    ASSERT_TRUE(AwaitRecords(n + 1));
    if (n > 0) {
      EXPECT_TRUE(Upgraded(*pTerminal));
    }
  }
  Stop();
  EXPECT_EQ(Finish(), 0) << m_strOut << m_strErr;

  const std::vector<json> records = RecordsOf("A");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["outcome"], "failed") << records[0];
  EXPECT_EQ(records[1]["outcome"], "success") << records[1];
  EXPECT_EQ(records[2]["outcome"], "success") << records[2];
  const std::vector<json> session = ReadSessionRecords(m_strLog);
  ASSERT_EQ(session.size(), 2u);
  const json& end = session[1];
  EXPECT_EQ(end["event"], "station_end") << end;
  EXPECT_EQ(end["terminals"]["upgraded"], 1) << end;
  EXPECT_EQ(end["terminals"]["failed"], 0) << end;
  EXPECT_EQ(end["upgrades"]["success"], 2) << end;
  EXPECT_EQ(end["upgrades"]["failed"], 1) << end;
}

// A terminal that another run holds is that run's: the station says so, once,
// and leaves it alone (no record, no failure). The log tells the session: its
// start with what is sent, every upgrade, its end with the counts and the stop.
TEST_F(WatchStation, TerminalAnotherRunHoldsIsLeftAloneAndTheLogTellsTheSession) {
  CSimUsbTerminal held(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"));
  CSimUsbTerminal available(m_bus, TerminalSpec("/dev/hidraw2", L"KT-7R", L"B"));
  CTerminalLink holder(m_bus);
  ASSERT_EQ(holder.EnumerateTerminals(), 2);
  ASSERT_EQ(holder.Open(PORT_USB, 1), 0);
  Begin();
  ASSERT_TRUE(AwaitRecords(1));
  Stop();
  EXPECT_EQ(Finish(), 0) << m_strErr;
  holder.Close();

  EXPECT_TRUE(Upgraded(available));
  EXPECT_TRUE(held.Stop().empty());
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(RecordsOf("B").size(), 1u);
  EXPECT_EQ(Count("Left alone: KT-7R-A (in use by another run)\n"), 1u) << m_strOut;
  EXPECT_EQ(m_strErr.find("KT-7R-A: cannot open"), std::string::npos) << m_strErr;
  EXPECT_NE(m_strErr.find("another brimload run is upgrading terminals on this bus"), std::string::npos) << m_strErr;
  EXPECT_NE(m_strOut.find("Upgraded: 1  Failed: 0\n"), std::string::npos) << m_strOut;

  const std::vector<json> session = ReadSessionRecords(m_strLog);
  ASSERT_EQ(session.size(), 2u);
  EXPECT_EQ(session[0]["event"], "station_start");
  EXPECT_EQ(session[0]["mode"], "watch");
  EXPECT_EQ(session[0]["sent"]["sha256"], Records()[0]["sent"]["sha256"]) << session[0];
  EXPECT_EQ(session[0]["sent"]["size"], Records()[0]["sent"]["size"]) << session[0];
  EXPECT_EQ(session[1]["event"], "station_end");
  EXPECT_EQ(session[1]["terminals"]["upgraded"], 1) << session[1];
  EXPECT_EQ(session[1]["terminals"]["failed"], 0) << session[1];
  EXPECT_EQ(session[1]["stop"], "SIGINT") << session[1];
  // The start before every upgrade, the end after.
  const std::vector<uint8_t> bytes = ReadWholeFile(m_strLog);
  const std::string strLog(bytes.begin(), bytes.end());
  // Each line's id first, then its own members.
  EXPECT_EQ(strLog.find("{\"id\":1,\"event\":\"station_start\""), 0u) << strLog;
  ASSERT_GE(strLog.size(), 2u);
  const size_t nLastStart = strLog.rfind('\n', strLog.size() - 2) + 1;
  const size_t nLastEvent = strLog.rfind(",\"event\":\"station_end\"");
  ASSERT_NE(nLastEvent, std::string::npos) << strLog;
  EXPECT_EQ(strLog.substr(nLastStart, 6), "{\"id\":") << strLog;
  EXPECT_EQ(strLog.find_first_not_of("0123456789", nLastStart + 6), nLastEvent) << strLog;
}

// Another terminal swapped in at the path of one whose upgrade is over, with
// no listing of the station between the unplug and the plug-in, is another
// plug-in: upgraded as any. Whether the bus tells the two changes or not: a
// listing then sees another serial number at the path.
class WatchStationSwap : public WatchStation, public testing::WithParamInterface<bool> {};

TEST_P(WatchStationSwap, TerminalSwappedInAtTheSamePathIsUpgraded) {
  const bool bChangesTold = GetParam();
  m_bus.SetChangesTold(bChangesTold);
  UseRunWatcher();
  auto pFirst = std::make_unique<CSimUsbTerminal>(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"));
  Begin();
  ASSERT_TRUE(AwaitRecords(1));
  EXPECT_TRUE(Upgraded(*pFirst));
  // Back to back: the station's next listing finds B where A was.
  const int nListings = m_bus.GetListingCount();
  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw1"));
  CSimUsbTerminal second(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"B"));
  const bool bListedBetween = m_bus.GetListingCount() != nListings;
  pFirst.reset();
  // Untold, only the periodic listing finds it.
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 2, EVENT_WAIT_MS + 2 * WATCHER_RELIST_MS));
  Stop();
  EXPECT_EQ(Finish(), 0) << m_strErr;

  EXPECT_TRUE(Upgraded(second));
  ASSERT_EQ(RecordsOf("B").size(), 1u);
  EXPECT_EQ(RecordsOf("B")[0]["outcome"], "success");
  EXPECT_EQ(RecordsOf("B")[0]["port"]["device"], "/dev/hidraw1");
  EXPECT_EQ(RecordsOf("A").size(), 1u);
  EXPECT_EQ(Count("Plugged in: KT-7R-B at /dev/hidraw1\n"), 1u) << m_strOut;
  EXPECT_EQ(Count("Upgraded: KT-7R-B\n"), 1u) << m_strOut;
  EXPECT_NE(m_strOut.find("Upgraded: 2  Failed: 0\n"), std::string::npos) << m_strOut;
  // Rare, and no failure: the swap was then a plain unplug and plug-in.
  RecordProperty("listed_between_unplug_and_plug_in", bListedBetween ? "yes" : "no");
}

INSTANTIATE_TEST_SUITE_P(ChangesToldOrNot, WatchStationSwap, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Told" : "Untold"; });

// On a bus that tells no device changes, a terminal plugged in after the
// start is found by the watcher's periodic listing and upgraded.
TEST_F(WatchStation, TerminalPluggedInUntoldIsFoundByThePeriodicListing) {
  m_bus.SetChangesTold(false);
  UseRunWatcher();
  Begin();
  // After the station's first listing, which found none.
  ASSERT_TRUE(m_bus.WaitForListingCount(1, EVENT_WAIT_MS));
  CSimUsbTerminal terminal(m_bus, TerminalSpec("/dev/hidraw1", L"KT-7R", L"A"));
  // A few listing periods: the upgrade itself is short.
  ASSERT_TRUE(WaitForLogRecords(m_strLog, 1, 3 * WATCHER_RELIST_MS));
  Stop();
  EXPECT_EQ(Finish(), 0) << m_strErr;
  EXPECT_TRUE(Upgraded(terminal));
  EXPECT_EQ(Records()[0]["outcome"], "success");
  EXPECT_NE(m_strOut.find("Plugged in: KT-7R-A at /dev/hidraw1\nStarted: KT-7R-A\n"), std::string::npos) << m_strOut;
  EXPECT_NE(m_strOut.find("Upgraded: KT-7R-A\n"), std::string::npos) << m_strOut;
}

}  // namespace
