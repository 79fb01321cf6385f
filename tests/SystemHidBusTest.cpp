// The machine's own HID bus: listing works whether or not any HID device or
// terminal is attached (the build machines have no USB at all).

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "link/TerminalLink.h"
#include "platform/HidBus.h"
#include "platform/WakeSignal.h"

namespace {

TEST(SystemHidBusTest, ListsInterfacesWithTheirPaths) {
  std::vector<CHidInterface> interfaces = SystemHidBus().ListInterfaces();
  for (const CHidInterface& item : interfaces) EXPECT_FALSE(item.m_strPath.empty());
  // The order is stable: a second listing with nothing plugged in between agrees.
  std::vector<CHidInterface> again = SystemHidBus().ListInterfaces();
  ASSERT_EQ(again.size(), interfaces.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].m_strPath, interfaces[i].m_strPath);
}

TEST(SystemHidBusTest, LinkListsTerminalsOnTheSystemBus) {
  CTerminalLink link;
  int nCount = link.EnumerateTerminals();
  ASSERT_GE(nCount, 0);
  std::vector<char> buffer(static_cast<size_t>(link.GetMaxDescLen()) + 1);
  for (int i = 0; i < nCount; ++i) EXPECT_EQ(link.GetTerminalDescription(i, buffer.data(), buffer.size()), 0);
  EXPECT_EQ(link.GetTerminalDescription(nCount, buffer.data(), buffer.size()), -1);
}

TEST(SystemHidBusTest, OpeningAPathThatIsNoDeviceFails) {
  EXPECT_EQ(SystemHidBus().OpenPath("/nonexistent/hidraw"), nullptr);
}

// Without udev (a container, say) the monitor simply runs without a watch.
TEST(SystemHidBusTest, ChangeWatchDrainsWithoutWaiting) {
  std::unique_ptr<CHidChangeWatch> pWatch = SystemHidBus().WatchChanges();
  if (!pWatch) GTEST_SKIP() << "no udev monitor here";
  pWatch->Drain();
  pWatch->Drain();
  // The stop ends the wait at once, however long it may be.
  CWakeSignal stop;
  stop.Signal();
  EXPECT_EQ(pWatch->WaitForChange(stop, 60000), CHidChangeWatch::WATCH_STOPPED);
}

}  // namespace
