// Open when the process is short of descriptors: every resource the link
// needs besides its port is checked, a failure ends Open with
// ERR_OPEN_RESOURCES, and nothing of what was made is left behind.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "sim/SimHidBus.h"
#include "support/PtyPeer.h"
#include "support/SimUsbDevices.h"

namespace {

// Takes every free descriptor but nFree, under a lowered limit so that there
// are few to take; gives them all back when it goes.
class CDescriptorShortage {
 public:
  explicit CDescriptorShortage(int nFree) {
    getrlimit(RLIMIT_NOFILE, &m_limit);
    rlimit lowered = m_limit;
    lowered.rlim_cur = 256;
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int nFd; (nFd = dup(STDERR_FILENO)) >= 0;) m_fds.push_back(nFd);
    for (int i = 0; i < nFree && !m_fds.empty(); ++i) Release();
  }
  ~CDescriptorShortage() {
    while (!m_fds.empty()) Release();
    setrlimit(RLIMIT_NOFILE, &m_limit);
  }
  CDescriptorShortage(const CDescriptorShortage&) = delete;
  CDescriptorShortage& operator=(const CDescriptorShortage&) = delete;

 private:
  void Release() {
    close(m_fds.back());
    m_fds.pop_back();
  }
  rlimit m_limit{};
  std::vector<int> m_fds;
};

void ExpectNothingLeft(CTerminalLink& link) {
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.HasReaderThread());
  EXPECT_FALSE(link.IsWatchedForRemoval());
}

TEST(LinkResources, SerialOpenWithoutADescriptorForItsCloseSignalFailsAndFreesThePort) {
  CPtyPeer peer;
  CTerminalLink link;
  {
    // One descriptor: the port takes it, the close signal finds none.
    CDescriptorShortage shortage(1);
    EXPECT_EQ(link.Open(PORT_COM, peer.Port()), ERR_OPEN_RESOURCES);
    ExpectNothingLeft(link);
    int32_t nError = 0;
    const uint8_t abFrame[2] = {1, 2};
    EXPECT_EQ(link.Write(2, abFrame, &nError), 0);
    EXPECT_EQ(nError, ERR_PORT_CLOSED);
  }
  EXPECT_EQ(link.Close(), 0);
  // The port was released: it opens again, here and from another link.
  CTerminalLink other;
  ASSERT_EQ(other.Open(PORT_COM, peer.Port()), 0);
  other.Close();
  {
    // Two are all a serial link needs.
    CDescriptorShortage shortage(2);
    ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
    const uint8_t abFrame[3] = {7, 8, 9};
    int32_t nError = -1;
    EXPECT_EQ(link.Write(3, abFrame, &nError), 3);
    EXPECT_EQ(peer.Read(3), Bytes({7, 8, 9}));
    link.Close();
  }
}

// With the bus watcher a USB link needs one descriptor besides its device:
// its close signal. The removal watching takes none.
TEST(LinkResources, UsbOpenWithoutADescriptorForItsCloseSignalFailsWithNothingLeft) {
  CSimHidBus bus;
  ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"1")));
  CBusWatcher watcher(bus);
  std::string strReason;
  ASSERT_TRUE(watcher.Start(strReason)) << strReason;
  CTerminalLink link(bus, &watcher);
  ASSERT_EQ(link.EnumerateTerminals(), 1);
  {
    CDescriptorShortage shortage(0);
    EXPECT_EQ(link.Open(PORT_USB, 1), ERR_OPEN_RESOURCES);
    ExpectNothingLeft(link);
    EXPECT_FALSE(bus.IsHeld("/dev/hidraw1"));
  }
  EXPECT_EQ(link.Close(), 0);
  {
    CDescriptorShortage shortage(1);
    ASSERT_EQ(link.Open(PORT_USB, 1), 0);
    EXPECT_TRUE(link.IsWatchedForRemoval());
    link.Close();
    ExpectNothingLeft(link);
  }
}

}  // namespace
