// The removal monitor of a USB link on a simulated bus: it closes the link
// once the open terminal has gone, and leaves it alone otherwise. Where the
// monitor's own finding is tested, the terminal is unplugged unnoticed by its
// handles: a handle that fails loses the link at once, without the monitor.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "link/TerminalLink.h"
#include "sim/SimHidBus.h"
#include "support/SimUsbDevices.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int WAIT_MS = 5000;

class RemovalMonitorTest : public ::testing::Test {
 protected:
  // Plugs in terminals KT-7R-1 ... KT-7R-n at /dev/hidraw1 ... and lists them.
  void PlugInTerminals(int nCount) {
    for (int i = 1; i <= nCount; ++i)
      ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(i), L"KT-7R", std::to_wstring(i))));
    ASSERT_EQ(m_link.EnumerateTerminals(), nCount);
  }

  static std::string Path(int i) { return "/dev/hidraw" + std::to_string(i); }

  // Opens terminal n and waits until its monitor watches the bus.
  void OpenAndWatch(int nNumber) {
    ASSERT_EQ(m_link.Open(PORT_USB, nNumber), 0);
    ASSERT_TRUE(m_link.HasMonitorThread());
    ASSERT_TRUE(m_bus.WaitForWatchCount(1, WAIT_MS));
  }

  // Makes the monitor list twice more, and returns once the second listing has
  // begun: the first listing's pass, with its search for the open terminal,
  // is then over. False when the second listing never came, as when the first
  // pass ended the monitor.
  bool ChangeAndLetOnePassFinish(void (*change)(CSimHidBus&)) {
    const int nListings = m_bus.GetListingCount();
    change(m_bus);
    if (!m_bus.WaitForListingCount(nListings + 1, WAIT_MS)) return false;
    m_bus.NotifyChange();
    return m_bus.WaitForListingCount(nListings + 2, WAIT_MS);
  }

  CSimHidBus m_bus;
  CTerminalLink m_link{m_bus};
};

TEST_F(RemovalMonitorTest, UnpluggingTheOpenTerminalEndsAWaitingReadAndLaterWrites) {
  PlugInTerminals(2);
  OpenAndWatch(2);
  const int nListings = m_bus.GetListingCount();

  steady_clock::time_point tUnplugged;
  std::jthread unplugger([&] {
    std::this_thread::sleep_for(milliseconds(100));
    tUnplugged = steady_clock::now();
    m_bus.Unplug(Path(2), false);
  });
  uint8_t abBuffer[64];
  int32_t nCount = -1;
  // Far longer than the monitor needs: the read ends because the link closed.
  EXPECT_EQ(m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 20000), ERR_READ_TIMEOUT);
  const auto tClosed = steady_clock::now();
  unplugger.join();
  EXPECT_EQ(nCount, 0);
  EXPECT_FALSE(m_link.IsOpen());
  // After the notification: one listing (one terminal left, 200 ms) and the 500 ms pause.
  EXPECT_EQ(m_bus.GetListingCount(), nListings + 1);
  EXPECT_GE(tClosed - tUnplugged, milliseconds(700));

  int32_t nError = 0;
  const uint8_t abFrame[8] = {};
  EXPECT_EQ(m_link.Write(8, abFrame, &nError), 0);
  EXPECT_EQ(nError, ERR_PORT_CLOSED);
  nCount = -1;
  EXPECT_EQ(m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 5000), ERR_READ_TIMEOUT);
  EXPECT_EQ(nCount, -1);

  // The monitor ends with its link; the run's Close after it does nothing more.
  EXPECT_TRUE(m_bus.WaitForWatchCount(0, WAIT_MS));
  EXPECT_FALSE(m_link.HasReaderThread());
  EXPECT_EQ(m_link.Close(), 0);
  EXPECT_FALSE(m_link.HasMonitorThread());
}

TEST_F(RemovalMonitorTest, OtherDevicesComingAndGoingOnlyMakeItListAgain) {
  PlugInTerminals(2);
  OpenAndWatch(1);

  using FChange = void (*)(CSimHidBus&);
  const std::vector<std::pair<const char*, FChange>> changes = {
      {"another device plugged in", [](CSimHidBus& bus) { bus.PlugIn(OtherDeviceSpec("/dev/hidraw7", 1, 2)); }},
      {"the other terminal unplugged", [](CSimHidBus& bus) { bus.Unplug("/dev/hidraw2"); }},
  };
  for (const auto& [pszName, change] : changes) {
    EXPECT_TRUE(ChangeAndLetOnePassFinish(change)) << pszName;
    EXPECT_TRUE(m_link.IsOpen()) << pszName;
  }

  // The run's own list is untouched by the monitor's listings: number 2 still
  // addresses the terminal that the run listed there.
  char szDescription[64];
  ASSERT_EQ(m_link.GetTerminalDescription(1, szDescription, sizeof szDescription), 0);
  EXPECT_STREQ(szDescription, "KT-7R-2");
  EXPECT_EQ(m_link.GetTerminalDescription(2, szDescription, sizeof szDescription), -1);

  // The link still works.
  int32_t nError = -1;
  const uint8_t abFrame[3] = {1, 2, 3};
  EXPECT_EQ(m_link.Write(3, abFrame, &nError), 3);
  EXPECT_EQ(nError, 0);
  m_link.Close();
}

TEST_F(RemovalMonitorTest, AnotherTerminalWithTheSameDescriptionCountsAsPresent) {
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(2), L"KT-7R", L"1")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 2);
  OpenAndWatch(1);

  EXPECT_TRUE(ChangeAndLetOnePassFinish([](CSimHidBus& bus) { bus.Unplug("/dev/hidraw1", false); }));
  EXPECT_TRUE(m_link.IsOpen());

  // Once no terminal of that description is left, the link closes and its
  // monitor ends. (A terminal unplugged in the middle of a listing may be
  // listed without its strings; it does not match either.)
  ASSERT_TRUE(m_bus.Unplug(Path(2)));
  EXPECT_TRUE(m_bus.WaitForWatchCount(0, WAIT_MS));
  EXPECT_FALSE(m_link.IsOpen());
  m_link.Close();
}

// The open terminal's description must be listed whole: one that merely
// begins with it belongs to another terminal.
TEST_F(RemovalMonitorTest, ALongerDescriptionThatBeginsWithTheOpenOneIsNotIt) {
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1")));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec(Path(10), L"KT-7R", L"10")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 2);
  OpenAndWatch(1);
  ASSERT_STREQ(m_link.GetPortName(), "KT-7R-1");

  ASSERT_TRUE(m_bus.Unplug(Path(1), false));
  EXPECT_TRUE(m_bus.WaitForWatchCount(0, WAIT_MS)) << "KT-7R-10 was taken for KT-7R-1";
  EXPECT_FALSE(m_link.IsOpen());
  m_link.Close();
}

TEST_F(RemovalMonitorTest, CloseEndsTheMonitorAtOnceAlsoInTheMiddleOfAListing) {
  PlugInTerminals(5);
  OpenAndWatch(1);
  // Waiting for a change: the wait is up to 10 s.
  auto tStart = steady_clock::now();
  m_link.Close();
  EXPECT_LT(steady_clock::now() - tStart, milliseconds(1000));
  EXPECT_EQ(m_bus.GetWatchCount(), 0);
  EXPECT_FALSE(m_link.HasMonitorThread());

  // Listing five terminals takes a second, and the pause after it half a second more.
  OpenAndWatch(1);
  const int nListings = m_bus.GetListingCount();
  m_bus.NotifyChange();
  ASSERT_TRUE(m_bus.WaitForListingCount(nListings + 1, WAIT_MS));
  tStart = steady_clock::now();
  m_link.Close();
  EXPECT_LT(steady_clock::now() - tStart, milliseconds(1000));
  EXPECT_EQ(m_bus.GetWatchCount(), 0);
}

// Without a monitor (no notifications, as without udev), the handles'
// failing is what tells: a read waiting far longer than the transfer's
// time-out ends at once, the link counts as closed, unplugged.
TEST_F(RemovalMonitorTest, WithoutAMonitorAHandleFindingTheTerminalGoneEndsTheWaitAtOnce) {
  m_bus.SetWatchAvailable(false);
  PlugInTerminals(1);
  ASSERT_EQ(m_link.Open(PORT_USB, 1), 0);
  ASSERT_FALSE(m_link.HasMonitorThread());
  std::jthread unplugger([this] {
    std::this_thread::sleep_for(milliseconds(100));
    m_bus.Unplug(Path(1));
  });
  uint8_t abBuffer[64];
  int32_t nCount = -1;
  const auto tStart = steady_clock::now();
  EXPECT_EQ(m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 30000), ERR_READ_TIMEOUT);
  EXPECT_LT(steady_clock::now() - tStart, std::chrono::seconds(15)) << "the read waited for its time-out";
  EXPECT_EQ(nCount, 0);
  EXPECT_FALSE(m_link.IsOpen());
  EXPECT_TRUE(m_link.WasUnplugged());
  EXPECT_TRUE(m_link.PortWasLost());
  int32_t nError = 0;
  const uint8_t abFrame[8] = {};
  EXPECT_EQ(m_link.Write(8, abFrame, &nError), 0);
  EXPECT_EQ(nError, ERR_PORT_CLOSED);
  m_link.Close();
  EXPECT_FALSE(m_link.HasReaderThread());
}

TEST_F(RemovalMonitorTest, NoWatchMeansNoMonitorButTheLinkWorks) {
  m_bus.SetWatchAvailable(false);
  PlugInTerminals(1);
  ASSERT_EQ(m_link.Open(PORT_USB, 1), 0);
  int32_t nError = -1;
  const uint8_t abFrame[3] = {1, 2, 3};
  EXPECT_EQ(m_link.Write(3, abFrame, &nError), 3);
  EXPECT_EQ(nError, 0);
  auto tStart = steady_clock::now();
  m_link.Close();
  EXPECT_LT(steady_clock::now() - tStart, milliseconds(1000));
  EXPECT_EQ(m_bus.GetListingCount(), 1);
}

// The run closes one terminal while its monitor is listing and opens the
// next: the earlier monitor is gone with its link and never touches the new
// one. The same after a monitor closed its own link.
TEST_F(RemovalMonitorTest, TheNextTerminalIsLeftAloneByTheEarlierMonitor) {
  PlugInTerminals(4);
  OpenAndWatch(1);
  const int nListings = m_bus.GetListingCount();
  ASSERT_TRUE(m_bus.Unplug(Path(1), false));
  ASSERT_TRUE(m_bus.WaitForListingCount(nListings + 1, WAIT_MS));
  m_link.Close();
  ASSERT_EQ(m_link.Open(PORT_USB, 2), 0);
  ASSERT_TRUE(m_bus.WaitForWatchCount(1, WAIT_MS));
  EXPECT_TRUE(ChangeAndLetOnePassFinish([](CSimHidBus& bus) { bus.NotifyChange(); }));
  EXPECT_TRUE(m_link.IsOpen());
  EXPECT_STREQ(m_link.GetPortName(), "KT-7R-2");

  // This time the monitor closes its own link, and the next one is opened
  // right after.
  uint8_t abBuffer[8];
  int32_t nCount = 0;
  ASSERT_TRUE(m_bus.Unplug(Path(2), false));
  EXPECT_EQ(m_link.ReadTimed(abBuffer, sizeof abBuffer, &nCount, 20000), ERR_READ_TIMEOUT);
  ASSERT_FALSE(m_link.IsOpen());
  ASSERT_EQ(m_link.Open(PORT_USB, 3), 0);
  ASSERT_TRUE(m_bus.WaitForWatchCount(1, WAIT_MS));
  EXPECT_TRUE(ChangeAndLetOnePassFinish([](CSimHidBus& bus) { bus.NotifyChange(); }));
  EXPECT_TRUE(m_link.IsOpen());
  EXPECT_STREQ(m_link.GetPortName(), "KT-7R-3");
  m_link.Close();
}

// The monitor's Close, the main thread inside Write and ReadTimed, and a Close
// from a third thread, meeting in every order; and, with an unplugging that
// the handles notice, the reader and the writer losing the port among them.
TEST_F(RemovalMonitorTest, ClosesMeetingWritesReadsAndEachOther) {
  PlugInTerminals(1);
  const std::vector<uint8_t> frame(1032, 0x5A);
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    const bool bNoticed = i >= 8;
    std::shared_ptr<CHidSimChannel> pChannel;
    if (i > 0) {
      pChannel = m_bus.PlugIn(TerminalSpec(Path(1), L"KT-7R", L"1"));
      ASSERT_TRUE(pChannel);
    }
    OpenAndWatch(1);
    std::jthread unplugger([this, bNoticed] { m_bus.Unplug(Path(1), bNoticed); });
    // Before, around and after the monitor's Close, which comes some 700 ms on.
    std::jthread closer([this, i] {
      std::this_thread::sleep_for(milliseconds(i % 8 * 150));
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
    EXPECT_FALSE(m_link.HasMonitorThread());
    EXPECT_EQ(m_bus.GetWatchCount(), 0);
  }
}

}  // namespace
