// The machine's own HID bus, checked against what the system itself shows:
// the hidraw devices in /sys/class/hidraw (none on the build machines, which
// have no USB at all).

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "link/TerminalLink.h"
#include "platform/HidBus.h"
#include "platform/WakeSignal.h"

namespace {

// The device nodes of the hidraw devices that the kernel has.
std::set<std::string> SystemHidrawNodes() {
  std::set<std::string> nodes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", error))
    nodes.insert("/dev/" + entry.path().filename().string());
  return nodes;
}

TEST(SystemHidBusTest, ListsEveryHidrawDeviceOfTheSystemInAStableOrder) {
  std::vector<CHidInterface> interfaces = SystemHidBus().ListInterfaces();
  // A device may show once for each of its top-level collections: compared as a set.
  std::set<std::string> paths;
  for (const CHidInterface& item : interfaces) paths.insert(item.m_strPath);
  EXPECT_EQ(paths, SystemHidrawNodes());
  // The order is stable: a second listing with nothing plugged in between agrees.
  std::vector<CHidInterface> again = SystemHidBus().ListInterfaces();
  ASSERT_EQ(again.size(), interfaces.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].m_strPath, interfaces[i].m_strPath);
}

TEST(SystemHidBusTest, LinkListsTheTerminalsAmongTheSystemsDevices) {
  // The terminals the link must find: interfaces with the terminal's
  // identifiers that can be opened, once for each path.
  std::set<std::string> terminalPaths;
  for (const CHidInterface& item : SystemHidBus().ListInterfaces()) {
    if (item.m_nVendorId == KT7R_VENDOR_ID && item.m_nProductId == KT7R_PRODUCT_ID &&
        SystemHidBus().OpenPath(item.m_strPath) != nullptr)
      terminalPaths.insert(item.m_strPath);
  }
  CTerminalLink link;
  const int nCount = link.EnumerateTerminals();
  EXPECT_EQ(static_cast<size_t>(nCount), terminalPaths.size());
  int nLongest = 0;
  std::vector<char> buffer(static_cast<size_t>(link.GetMaxDescLen()) + 1);
  for (int i = 0; i < nCount; ++i) {
    ASSERT_EQ(link.GetTerminalDescription(i, buffer.data(), buffer.size()), 0) << i;
    nLongest = std::max(nLongest, static_cast<int>(std::string(buffer.data()).size()));
  }
  EXPECT_EQ(link.GetMaxDescLen(), nLongest);
  EXPECT_EQ(link.GetTerminalDescription(nCount, buffer.data(), buffer.size()), -1);
  EXPECT_EQ(link.Open(PORT_USB, nCount + 1), ERR_NO_TERMINAL);
  link.Close();
}

TEST(SystemHidBusTest, OpeningAPathThatIsNoDeviceFails) {
  EXPECT_EQ(SystemHidBus().OpenPath("/nonexistent/hidraw"), nullptr);
}

// The cause of a failed open is open(2)'s, as hidapi's hidraw backend leaves it.
TEST(SystemHidBusTest, FailedOpenSaysWhy) {
  CDeviceOpenError error;
  EXPECT_EQ(SystemHidBus().OpenPath("/nonexistent/hidraw", error), nullptr);
  EXPECT_EQ(error.m_nError, ENOENT);
  EXPECT_EQ(error.m_strText, std::strerror(ENOENT));
  error = {};
  EXPECT_EQ(SystemHidBus().OpenPath("/", error), nullptr);
  EXPECT_EQ(error.m_nError, EISDIR);
}

// Without udev (a container, say) the monitor simply runs without a watch.
TEST(SystemHidBusTest, ChangeWatchIsQuietOnceDrained) {
  std::unique_ptr<CHidChangeWatch> pWatch = SystemHidBus().WatchChanges();
  if (!pWatch) GTEST_SKIP() << "no udev monitor here";
  pWatch->Drain();
  pWatch->Drain();
  // Drained, the watch signals nothing until the next device change; the
  // stop ends the wait at once, however long it may be.
  CWakeSignal stop;
  EXPECT_EQ(pWatch->WaitForChange(stop, 0), CHidChangeWatch::WATCH_TIMEOUT);
  stop.Signal();
  EXPECT_EQ(pWatch->WaitForChange(stop, 60000), CHidChangeWatch::WATCH_STOPPED);
}

}  // namespace
