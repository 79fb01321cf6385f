// A USB link's removal watching on a simulated bus: the bus watcher closes the
// link once the plug-in it opened is gone, and leaves it alone otherwise.
// Where the watcher's own finding is tested, the terminal is unplugged
// unnoticed by its handles: a handle that fails loses the link at once,
// without the watcher.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "platform/WakeSignal.h"
#include "protocol/Timeouts.h"
#include "sim/SimHidBus.h"
#include "support/SimUsbDevices.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int WAIT_MS = 5000;
// Far longer than any finding takes: a read that lasts this long was not ended by one.
constexpr uint32_t LONG_READ_MS = 20000;

class RemovalMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWatcher(); }

  void StartWatcher() {
    std::string strReason;
    ASSERT_TRUE(m_watcher.Start(strReason)) << strReason;
  }

  // Plugs in terminals KT-7R-1 ... KT-7R-n at /dev/hidraw1 ... and lists them.
  void PlugInTerminals(int nCount) {
    for (int i = 1; i <= nCount; ++i)
      ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(i), L"KT-7R", std::to_wstring(i))));
    ASSERT_EQ(m_link.EnumerateTerminals(), nCount);
  }

  static std::string Path(int i) { return "/dev/hidraw" + std::to_string(i); }

  void OpenWatched(int nNumber) {
    ASSERT_EQ(m_link.Open(PORT_USB, nNumber), 0);
    ASSERT_TRUE(m_link.IsWatchedForRemoval());
  }

  // Opens KT-7R-n of the last listing, wherever the bus's order put it.
  int OpenTerminalNamed(int i) {
    for (const CTerminalInfo& info : m_link.GetTerminals())
      if (info.m_strPath == Path(i)) return m_link.OpenTerminal(info);
    return ERR_NO_TERMINAL;
  }

  // Waits until the terminal's claim is given up, as the last step of a Close.
  bool WaitUntilReleased(const std::string& strPath) {
    for (int i = 0; i < WAIT_MS / 10 && m_bus.IsHeld(strPath); ++i) std::this_thread::sleep_for(milliseconds(10));
    return !m_bus.IsHeld(strPath);
  }

  // Returns once the watcher has dealt with the change, removals told: its
  // thread has listed twice since, for notifications raised after it.
  bool ChangeAndLetTheWatcherCatchUp(void (*change)(CSimHidBus&)) {
    const int nListings = m_bus.GetListingCount();
    change(m_bus);
    m_bus.NotifyChange();
    if (!m_bus.WaitForListingCount(nListings + 1, WAIT_MS)) return false;
    m_bus.NotifyChange();
    return m_bus.WaitForListingCount(nListings + 2, WAIT_MS);
  }

  // Waits in ReadTimed until the link is closed under it (or finds it closed
  // already); true when that ended the read, not its time-out.
  bool ReadUntilClosed() {
    uint8_t abBuffer[64];
    int32_t nCount = -1;
    const auto tStart = steady_clock::now();
    const int nResult = m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, LONG_READ_MS);
    return nResult == ERR_READ_TIMEOUT && nCount <= 0 && steady_clock::now() - tStart < milliseconds(LONG_READ_MS / 2);
  }

  void ExpectClosedAsUnplugged() {
    EXPECT_FALSE(m_link.IsOpen());
    EXPECT_TRUE(m_link.WasUnplugged());
    EXPECT_FALSE(m_link.IsWatchedForRemoval());
    int32_t nError = 0;
    const uint8_t abFrame[8] = {};
    EXPECT_EQ(m_link.Write(8, abFrame, &nError), 0);
    EXPECT_EQ(nError, ERR_PORT_CLOSED);
  }

  // Declared in this order: the link goes before its watcher, the watcher before the bus.
  CSimHidBus m_bus;
  CBusWatcher m_watcher{m_bus};
  CTerminalLink m_link{m_bus, &m_watcher};
};

TEST_F(RemovalMonitorTest, UnpluggingTheOpenTerminalEndsAWaitingReadAndLaterWrites) {
  PlugInTerminals(2);
  OpenWatched(2);
  const int nOpens = m_bus.GetOpenCount();

  std::jthread unplugger([&] {
    std::this_thread::sleep_for(milliseconds(100));
    m_bus.Unplug(Path(2), false);
  });
  EXPECT_TRUE(ReadUntilClosed());
  unplugger.join();
  ExpectClosedAsUnplugged();
  // Told from the change itself: no terminal was opened to find it.
  EXPECT_EQ(m_bus.GetOpenCount(), nOpens);
  // The watcher's Close goes on to its end: the reader joined, the claim given up.
  EXPECT_TRUE(WaitUntilReleased(Path(2)));

  uint8_t abBuffer[64];
  int32_t nCount = -1;
  EXPECT_EQ(m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 5000), ERR_READ_TIMEOUT);
  EXPECT_EQ(nCount, -1);
  EXPECT_FALSE(m_link.HasReaderThread());
  EXPECT_EQ(m_link.Close(), 0);
  EXPECT_TRUE(m_link.WasUnplugged());
}

TEST_F(RemovalMonitorTest, OtherDevicesComingAndGoingLeaveTheLinkAlone) {
  PlugInTerminals(2);
  OpenWatched(1);

  using FChange = void (*)(CSimHidBus&);
  const std::vector<std::pair<const char*, FChange>> changes = {
      {"another device plugged in", [](CSimHidBus& bus) { bus.PlugIn(OtherDeviceSpec("/dev/hidraw7", 1, 2)); }},
      {"the other terminal unplugged", [](CSimHidBus& bus) { bus.Unplug("/dev/hidraw2"); }},
      {"the other terminal plugged in again", [](CSimHidBus& bus) {
         bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
       }},
      {"a change of unknown kind", [](CSimHidBus& bus) { bus.NotifyChange(); }},
  };
  for (const auto& [pszName, change] : changes) {
    EXPECT_TRUE(ChangeAndLetTheWatcherCatchUp(change)) << pszName;
    EXPECT_TRUE(m_link.IsOpen()) << pszName;
    EXPECT_TRUE(m_link.IsWatchedForRemoval()) << pszName;
  }

  // The run's own list is untouched by the watcher's work: number 2 still
  // addresses the terminal that the run listed there.
  char szDescription[64];
  ASSERT_EQ(m_link.GetTerminalDescription(1, szDescription, sizeof szDescription), 0);
  EXPECT_STREQ(szDescription, "KT-7R-2");

  int32_t nError = -1;
  const uint8_t abFrame[3] = {1, 2, 3};
  EXPECT_EQ(m_link.Write(3, abFrame, &nError), 3);
  EXPECT_EQ(nError, 0);
  EXPECT_FALSE(m_link.WasUnplugged());
  m_link.Close();
}

// The link follows its plug-in, not a description: a terminal of the same
// description elsewhere, or the same terminal plugged in again at its path,
// is not the one it opened.
TEST_F(RemovalMonitorTest, OnlyItsOwnPlugInKeepsTheLinkOpen) {
  struct CCase {
    const char* m_pszName;
    void (*m_change)(CSimHidBus&);
  };
  const std::vector<CCase> cases = {
      {"unplugged; its twin stays at another path", [](CSimHidBus& bus) { bus.Unplug("/dev/hidraw1", false); }},
      {"unplugged and plugged in again at its path",
       [](CSimHidBus& bus) {
         bus.Unplug("/dev/hidraw1", false);
         bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
       }},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    m_bus.Unplug(Path(1));
    m_bus.Unplug(Path(2));
    ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
    ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(2), L"KT-7R", L"1")));
    ASSERT_EQ(m_link.EnumerateTerminals(), 2);
    OpenWatched(1);
    c.m_change(m_bus);
    EXPECT_TRUE(ReadUntilClosed());
    ExpectClosedAsUnplugged();
    m_link.Close();
  }
}

// A terminal listed, then swapped for another at the same path before the
// run opens it: the open reaches the newcomer, which is not the terminal
// chosen, and the link ends as unplugged.
TEST_F(RemovalMonitorTest, OpeningAPlugInGoneSinceTheListingEndsAsUnplugged) {
  PlugInTerminals(1);
  const std::vector<CTerminalInfo> listed = m_link.GetTerminals();
  ASSERT_EQ(listed.size(), 1u);
  const uint64_t nGeneration = m_watcher.Generation();
  ASSERT_TRUE(m_bus.Unplug(Path(1)));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"9")));
  // The removal and the add heard: two changes.
  CWakeSignal never;
  const auto tGiveUp = steady_clock::now() + milliseconds(WAIT_MS);
  for (uint64_t nNow = nGeneration; nNow < nGeneration + 2 && steady_clock::now() < tGiveUp;)
    nNow = m_watcher.WaitForChange(nNow, never, WAIT_MS);
  ASSERT_GE(m_watcher.Generation(), nGeneration + 2);
  ASSERT_EQ(m_link.OpenTerminal(listed[0]), 0);
  EXPECT_TRUE(ReadUntilClosed());
  ExpectClosedAsUnplugged();
  m_link.Close();

  // Listed again, the newcomer is a plug-in of its own and stays open.
  ASSERT_EQ(m_link.EnumerateTerminals(), 1);
  const CTerminalInfo newcomer = m_link.GetTerminals().at(0);
  EXPECT_NE(newcomer.m_nPlugIn, listed[0].m_nPlugIn);
  EXPECT_EQ(newcomer.m_strSerial, "9");
  ASSERT_EQ(m_link.OpenTerminal(newcomer), 0);
  EXPECT_TRUE(ChangeAndLetTheWatcherCatchUp([](CSimHidBus& bus) { bus.NotifyChange(); }));
  EXPECT_TRUE(m_link.IsOpen());
  m_link.Close();
}

// Whether the bus tells its changes or not, the terminals that one watcher
// serves: a bus of its own, its watcher started, and two links, the run's
// and another run's, whose listings show the watcher what is on the bus.
struct CWatchedBus {
  explicit CWatchedBus(bool bChangesTold) {
    bus.SetChangesTold(bChangesTold);
    std::string strReason;
    bStarted = watcher.Start(strReason);
  }
  CSimHidBus bus;
  CBusWatcher watcher{bus};
  bool bStarted = false;
  CTerminalLink link{bus, &watcher};
  CTerminalLink other{bus, &watcher};
};

// Ends once the link is closed under the read; false when the read ran to its
// time-out instead, far longer than a watcher's telling takes.
bool ReadEndsClosed(CTerminalLink& link) {
  uint8_t abBuffer[64];
  int32_t nCount = -1;
  const auto tStart = steady_clock::now();
  const int nResult = link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, WAIT_MS);
  return nResult == ERR_READ_TIMEOUT && nCount <= 0 && steady_clock::now() - tStart < milliseconds(WAIT_MS / 2) &&
         !link.IsOpen() && link.WasUnplugged() && !link.IsWatchedForRemoval();
}

// A link opened from a listing taken before its terminal was swapped for
// another at the same path, after the watcher has come to know the newcomer
// there: the open reaches the newcomer, yet the plug-in the link asked for is
// gone, and the link is closed as unplugged, never left open on a terminal
// the run did not choose. The newcomer, opened from a listing of its own,
// stays open.
TEST_F(RemovalMonitorTest, ALinkOpenedFromAnOlderListingAfterASwapAtItsPathIsClosed) {
  for (const bool bTold : {true, false}) {
    SCOPED_TRACE(bTold ? "the changes told" : "no change told: the listing finds another serial number");
    CWatchedBus watched(bTold);
    ASSERT_TRUE(watched.bStarted);
    ASSERT_TRUE(watched.bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
    ASSERT_EQ(watched.link.EnumerateTerminals(), 1);
    const CTerminalInfo listed = watched.link.GetTerminals().at(0);
    ASSERT_TRUE(watched.bus.Unplug(Path(1)));
    ASSERT_TRUE(watched.bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"9")));
    // Another run's listing: the watcher now knows the newcomer at the path.
    ASSERT_EQ(watched.other.EnumerateTerminals(), 1);
    const CTerminalInfo newcomer = watched.other.GetTerminals().at(0);
    ASSERT_EQ(newcomer.m_strPath, listed.m_strPath);
    ASSERT_NE(newcomer.m_nPlugIn, listed.m_nPlugIn);

    ASSERT_EQ(watched.link.OpenTerminal(listed), 0);
    EXPECT_TRUE(ReadEndsClosed(watched.link));
    watched.link.Close();

    ASSERT_EQ(watched.link.OpenTerminal(newcomer), 0);
    EXPECT_TRUE(watched.link.IsWatchedForRemoval());
    ASSERT_EQ(watched.other.EnumerateTerminals(), 1);
    uint8_t abBuffer[64];
    int32_t nCount = -1;
    EXPECT_EQ(watched.link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 200), ERR_READ_TIMEOUT);
    EXPECT_TRUE(watched.link.IsOpen());
    EXPECT_FALSE(watched.link.WasUnplugged());
    watched.link.Close();
  }
}

// No change told, a terminal swapped for another at an open link's path is
// found by a listing alone, by the serial number listed there: the plug-in
// the link opened is gone, and its link is told so and closed as unplugged.
// Whether the bus has no change watch at all or one that hears nothing.
TEST_F(RemovalMonitorTest, ASwapFoundByAListingAloneClosesTheOldPlugInsLink) {
  for (const bool bWatch : {false, true}) {
    SCOPED_TRACE(bWatch ? "a change watch that hears nothing" : "no change watch");
    CSimHidBus bus;
    bus.SetWatchAvailable(bWatch);
    bus.SetChangesTold(false);
    ASSERT_TRUE(bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
    CBusWatcher watcher(bus);
    std::string strReason;
    ASSERT_TRUE(watcher.Start(strReason)) << strReason;
    CTerminalLink link(bus, &watcher);
    CTerminalLink other(bus, &watcher);
    ASSERT_EQ(link.EnumerateTerminals(), 1);
    const uint64_t nPlugIn = link.GetTerminals().at(0).m_nPlugIn;
    ASSERT_EQ(link.Open(PORT_USB, 1), 0);
    // Unnoticed by the link's handles: only a listing can find it.
    ASSERT_TRUE(bus.Unplug(Path(1), false));
    ASSERT_TRUE(bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"9")));
    // Any listing finds it, the periodic one as another run's; this one comes sooner.
    ASSERT_EQ(other.EnumerateTerminals(), 1);
    EXPECT_NE(other.GetTerminals().at(0).m_nPlugIn, nPlugIn);
    EXPECT_TRUE(ReadEndsClosed(link));
    link.Close();
  }
}

// Where no change is heard (no change watch at all, or one that hears
// nothing, as without the udev daemon), the periodic listing finds the removal.
TEST_F(RemovalMonitorTest, WithoutChangesHeardThePeriodicListingFindsTheRemoval) {
  for (const bool bWatch : {false, true}) {
    SCOPED_TRACE(bWatch ? "a change watch that hears nothing" : "no change watch");
    CSimHidBus bus;
    bus.SetWatchAvailable(bWatch);
    bus.SetChangesTold(false);
    ASSERT_TRUE(bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
    CBusWatcher watcher(bus);
    std::string strReason;
    ASSERT_TRUE(watcher.Start(strReason)) << strReason;
    EXPECT_EQ(watcher.HasChangeEvents(), bWatch);
    CTerminalLink link(bus, &watcher);
    ASSERT_EQ(link.EnumerateTerminals(), 1);
    ASSERT_EQ(link.Open(PORT_USB, 1), 0);
    const int nListings = bus.GetListingCount();
    ASSERT_TRUE(bus.Unplug(Path(1), false));

    uint8_t abBuffer[64];
    int32_t nCount = -1;
    EXPECT_EQ(link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, LONG_READ_MS), ERR_READ_TIMEOUT);
    EXPECT_EQ(nCount, 0);
    EXPECT_FALSE(link.IsOpen());
    EXPECT_TRUE(link.WasUnplugged());
    // Found by a listing of the watcher's, which opened nothing.
    EXPECT_GT(bus.GetListingCount(), nListings);
    link.Close();
  }
}

TEST_F(RemovalMonitorTest, CloseAndTheWatchersEndArePrompt) {
  PlugInTerminals(5);
  OpenWatched(1);
  auto tStart = steady_clock::now();
  m_link.Close();
  EXPECT_LT(steady_clock::now() - tStart, milliseconds(1000));
  EXPECT_FALSE(m_link.IsWatchedForRemoval());

  // A watcher waiting for a change (and for its periodic listing, seconds
  // away) ends at once, its watch given back.
  const int nWatches = m_bus.GetWatchCount();
  tStart = steady_clock::now();
  {
    CBusWatcher watcher(m_bus);
    std::string strReason;
    ASSERT_TRUE(watcher.Start(strReason));
    ASSERT_TRUE(m_bus.WaitForWatchCount(nWatches + 1, WAIT_MS));
  }
  EXPECT_LT(steady_clock::now() - tStart, milliseconds(1000));
  EXPECT_EQ(m_bus.GetWatchCount(), nWatches);
}

// Without a watcher the handles' failing is what tells: a read waiting far
// longer than the transfer's time-out ends at once, the link counts as
// closed, unplugged.
TEST_F(RemovalMonitorTest, WithoutAWatcherAHandleFindingTheTerminalGoneEndsTheWaitAtOnce) {
  CTerminalLink link(m_bus);
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
  ASSERT_EQ(link.EnumerateTerminals(), 1);
  ASSERT_EQ(link.Open(PORT_USB, 1), 0);
  EXPECT_FALSE(link.IsWatchedForRemoval());
  std::jthread unplugger([this] {
    std::this_thread::sleep_for(milliseconds(100));
    m_bus.Unplug(Path(1));
  });
  uint8_t abBuffer[64];
  int32_t nCount = -1;
  const auto tStart = steady_clock::now();
  EXPECT_EQ(link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 30000), ERR_READ_TIMEOUT);
  EXPECT_LT(steady_clock::now() - tStart, std::chrono::seconds(15)) << "the read waited for its time-out";
  EXPECT_EQ(nCount, 0);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_TRUE(link.WasUnplugged());
  EXPECT_TRUE(link.PortWasLost());
  int32_t nError = 0;
  const uint8_t abFrame[8] = {};
  EXPECT_EQ(link.Write(8, abFrame, &nError), 0);
  EXPECT_EQ(nError, ERR_PORT_CLOSED);
  link.Close();
  EXPECT_FALSE(link.HasReaderThread());
}

// The run closes one terminal just as its removal is found and opens the
// next: the earlier removal never touches the new opening. The same after
// the watcher closed the link itself.
TEST_F(RemovalMonitorTest, TheNextOpeningIsLeftAloneByTheEarlierRemoval) {
  PlugInTerminals(4);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    m_bus.Unplug(Path(1));
    ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
    ASSERT_EQ(m_link.EnumerateTerminals(), 4);
    OpenWatched(1);
    ASSERT_TRUE(m_bus.Unplug(Path(1), false));
    std::this_thread::sleep_for(std::chrono::microseconds(i * 250));
    m_link.Close();
    ASSERT_EQ(OpenTerminalNamed(2), 0);
    EXPECT_TRUE(ChangeAndLetTheWatcherCatchUp([](CSimHidBus& bus) { bus.NotifyChange(); }));
    EXPECT_TRUE(m_link.IsOpen());
    EXPECT_FALSE(m_link.WasUnplugged());
    EXPECT_STREQ(m_link.GetPortName(), "KT-7R-2");
    m_link.Close();
  }

  // This time the watcher closes the link, and the next terminal is opened right after.
  ASSERT_EQ(OpenTerminalNamed(2), 0);
  ASSERT_TRUE(m_bus.Unplug(Path(2), false));
  EXPECT_TRUE(ReadUntilClosed());
  ASSERT_FALSE(m_link.IsOpen());
  ASSERT_EQ(OpenTerminalNamed(3), 0);
  EXPECT_TRUE(ChangeAndLetTheWatcherCatchUp([](CSimHidBus& bus) { bus.NotifyChange(); }));
  EXPECT_TRUE(m_link.IsOpen());
  EXPECT_FALSE(m_link.WasUnplugged());
  EXPECT_STREQ(m_link.GetPortName(), "KT-7R-3");
  m_link.Close();
}

// The watcher's Close, the main thread inside Write and ReadTimed, and a Close
// from a third thread, meeting in every order; and, with an unplugging that
// the handles notice, the reader and the writer losing the port among them.
TEST_F(RemovalMonitorTest, ClosesMeetingWritesReadsAndEachOther) {
  PlugInTerminals(1);
  const std::vector<uint8_t> frame(1032, 0x5A);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const bool bNoticed = i >= 8;
    if (i > 0) {
      ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
      ASSERT_EQ(m_link.EnumerateTerminals(), 1);
    }
    OpenWatched(1);
    std::jthread unplugger([this, bNoticed] { m_bus.Unplug(Path(1), bNoticed); });
    // Before, around and after the watcher's Close.
    std::jthread closer([this, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(i % 8 * 500));
      m_link.Close();
    });

    int32_t nError = 0;
    const auto tGiveUp = steady_clock::now() + std::chrono::seconds(10);
    while (nError == 0 && steady_clock::now() < tGiveUp) {
      m_link.Write(static_cast<int32_t>(frame.size()), frame.data(), &nError);
      uint8_t abBuffer[64];
      int32_t nCount = 0;
      m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 20);
    }
    EXPECT_EQ(nError, ERR_PORT_CLOSED);
    closer.join();
    unplugger.join();
    m_link.Close();
    EXPECT_FALSE(m_link.IsOpen());
    EXPECT_FALSE(m_link.HasReaderThread());
    EXPECT_FALSE(m_link.IsWatchedForRemoval());
    EXPECT_FALSE(m_bus.IsHeld(Path(1)));
  }
}

}  // namespace
