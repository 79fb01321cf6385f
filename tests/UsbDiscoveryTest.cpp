// Listing the KT-7R terminals on a simulated USB bus, their descriptions, and
// opening one by its number.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <memory>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "platform/WakeSignal.h"
#include "protocol/Timeouts.h"
#include "sim/SimHidBus.h"
#include "support/SimUsbDevices.h"

namespace {

class UsbDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C"); }

  std::vector<std::string> Descriptions() {
    std::vector<std::string> descriptions;
    std::vector<char> buffer(static_cast<size_t>(m_link.GetMaxDescLen()) + 1);
    for (int i = 0; m_link.GetTerminalDescription(i, buffer.data(), buffer.size()) == 0; ++i)
      descriptions.emplace_back(buffer.data());
    return descriptions;
  }

  CSimHidBus m_bus;
  CTerminalLink m_link{m_bus};
};

TEST_F(UsbDiscoveryTest, NoTerminalGivesAnEmptyList) {
  ASSERT_TRUE(m_bus.PlugIn(OtherDeviceSpec("/dev/hidraw0", 0x046d, 0xc31c)));
  EXPECT_EQ(m_link.EnumerateTerminals(), 0);
  EXPECT_EQ(m_link.GetMaxDescLen(), 0);
  EXPECT_TRUE(Descriptions().empty());
  EXPECT_EQ(m_link.Open(PORT_USB, 1), ERR_NO_TERMINAL);
  m_link.Close();
}

// Devices that are not listed, at the start, between terminals and at the end.
TEST_F(UsbDiscoveryTest, ListsTerminalsInOrderAndSkipsEverythingElse) {
  CSimHidDeviceSpec unopenable = TerminalSpec("/dev/hidraw0", L"KT-7R", L"000");
  unopenable.m_bOpenable = false;
  ASSERT_TRUE(m_bus.PlugIn(unopenable));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"300")));
  ASSERT_TRUE(m_bus.PlugIn(OtherDeviceSpec("/dev/hidraw2", 0x1208, KT7R_PRODUCT_ID)));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw3", L"KT-7R", L"100")));
  ASSERT_TRUE(m_bus.PlugIn(OtherDeviceSpec("/dev/hidraw4", KT7R_VENDOR_ID, 0x0002)));
  unopenable.m_strPath = "/dev/hidraw5";
  ASSERT_TRUE(m_bus.PlugIn(unopenable));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw6", L"KT-7R", L"20")));
  ASSERT_TRUE(m_bus.PlugIn(OtherDeviceSpec("/dev/hidraw7", 0x046d, 0xc31c)));

  EXPECT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{"KT-7R-300", "KT-7R-100", "KT-7R-20"}));
  EXPECT_EQ(m_link.GetMaxDescLen(), 9);
  // The two it could not open are known all the same, and only terminals are.
  std::vector<std::string> unopened;
  for (const CUnopenedTerminal& terminal : m_link.GetUnopenedTerminals()) unopened.push_back(terminal.m_strPath);
  EXPECT_EQ(unopened, (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw5"}));
}

// Every terminal listed, opened or not, carries the USB port the bus lists it
// at; a terminal taken out and plugged into the same port again comes back at
// another path with the port it had.
TEST_F(UsbDiscoveryTest, TerminalsCarryTheirUsbPorts) {
  const auto At = [](CSimHidDeviceSpec spec, std::optional<std::string> strPort) {
    spec.m_strPort = std::move(strPort);
    return spec;
  };
  CSimHidDeviceSpec refusing = At(TerminalSpec("/dev/hidraw6", L"KT-7R", L"6"), "usb 1-1.3");
  refusing.m_nOpenError = EACCES;
  ASSERT_TRUE(m_bus.PlugIn(At(TerminalSpec("/dev/hidraw4", L"KT-7R", L"4"), "usb 1-1.4")));
  ASSERT_TRUE(m_bus.PlugIn(At(TerminalSpec("/dev/hidraw5", L"KT-7R", L"5"), "")));  // the system tells none
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw3", L"KT-7R", L"3")));          // told by the path
  ASSERT_TRUE(m_bus.PlugIn(refusing));
  const auto Ports = [&] {
    std::vector<std::pair<std::string, std::string>> ports;
    for (const CTerminalInfo& info : m_link.GetTerminals()) ports.emplace_back(info.m_strSerial, info.m_strPort);
    return ports;
  };
  using CPorts = std::vector<std::pair<std::string, std::string>>;

  ASSERT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(Ports(), (CPorts{{"4", "usb 1-1.4"}, {"5", ""}, {"3", "sim port 3"}}));
  ASSERT_EQ(m_link.GetUnopenedTerminals().size(), 1u);
  EXPECT_EQ(m_link.GetUnopenedTerminals()[0].m_strPort, "usb 1-1.3");
  // Listed again, the terminals known already are not described again and keep their ports.
  const int nOpens = m_bus.GetOpenCount();
  ASSERT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(m_bus.GetOpenCount(), nOpens + 1) << "only the one that could not be opened is tried again";
  EXPECT_EQ(Ports(), (CPorts{{"4", "usb 1-1.4"}, {"5", ""}, {"3", "sim port 3"}}));

  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw4"));
  ASSERT_TRUE(m_bus.PlugIn(At(TerminalSpec("/dev/hidraw7", L"KT-7R", L"4"), "usb 1-1.4")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(Ports(), (CPorts{{"5", ""}, {"3", "sim port 3"}, {"4", "usb 1-1.4"}}));
  EXPECT_EQ(m_link.GetTerminals()[2].m_strPath, "/dev/hidraw7");
}

// A terminal the listing cannot open is not numbered, but kept with why, in
// words a person can act on; listing again forgets one that opens now.
TEST_F(UsbDiscoveryTest, TerminalThatCannotBeOpenedIsKeptWithTheReason) {
  struct CCase {
    int m_nError;
    std::vector<std::string> m_expected;  // parts of the reason
  };
  const std::vector<CCase> cases = {
      {EACCES, {"permission denied"}},
      {EMFILE, {std::strerror(EMFILE)}},
      {EBUSY, {"in use by another program"}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_nError);
    CSimHidBus bus;
    CTerminalLink link(bus);
    CSimHidDeviceSpec refusing = TerminalSpec("/dev/hidraw2", L"KT-7R", L"2");
    refusing.m_nOpenError = c.m_nError;
    ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"1")));
    ASSERT_TRUE(bus.PlugIn(refusing));

    ASSERT_EQ(link.EnumerateTerminals(), 1);
    const std::vector<CUnopenedTerminal> unopened = link.GetUnopenedTerminals();
    ASSERT_EQ(unopened.size(), 1u);
    EXPECT_EQ(unopened[0].m_strPath, "/dev/hidraw2");
    EXPECT_EQ(unopened[0].m_error.m_nError, c.m_nError);
    for (const std::string& strPart : c.m_expected)
      EXPECT_NE(unopened[0].m_strReason.find(strPart), std::string::npos) << unopened[0].m_strReason;
#ifndef _WIN32
    if (c.m_nError == EACCES) {
      // The caller names the device; the reason names the rule and says to replug.
      EXPECT_NE(unopened[0].m_strReason.find("70-kt7r.rules"), std::string::npos) << unopened[0].m_strReason;
      EXPECT_NE(unopened[0].m_strReason.find("replug"), std::string::npos) << unopened[0].m_strReason;
    }
#endif
    // The terminal that opens is the only one numbered: -USB counts by it.
    ASSERT_EQ(link.Open(PORT_USB, 1), 0);
    EXPECT_STREQ(link.GetPortName(), "KT-7R-1");
    link.Close();
    EXPECT_EQ(link.Open(PORT_USB, 2), ERR_NO_TERMINAL);
    link.Close();

    ASSERT_TRUE(bus.Unplug("/dev/hidraw2"));
    ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"2")));
    EXPECT_EQ(link.EnumerateTerminals(), 2);
    EXPECT_TRUE(link.GetUnopenedTerminals().empty());
  }
}

// What the runtime's C locale makes of U+00E9: glibc's knows ASCII only, the
// Windows runtime's passes U+0000 to U+00FF through as bytes.
#ifdef _WIN32
constexpr char C_LOCALE_E_ACUTE[] = "\xe9";
#else
constexpr char C_LOCALE_E_ACUTE[] = "?";
#endif

struct CDescriptionCase {
  const char* m_pszName;
  std::optional<std::wstring> m_strProduct;
  std::optional<std::wstring> m_strSerial;
  std::string m_strExpected;
};

TEST_F(UsbDiscoveryTest, DescriptionsJoinProductAndSerialNarrowedTo8Bits) {
  const std::vector<CDescriptionCase> cases = {
      {"product and serial", L"X", L"123", "X-123"},
      {"no readable serial", L"X", std::nullopt, "X"},
      {"no readable product", std::nullopt, L"123", "-123"},
      {"neither string", std::nullopt, std::nullopt, ""},
      {"empty strings", L"", L"", "-"},
      {"serial unit takes its low 8 bits", L"X", L"\u0141\u00e9", "X-A\xe9"},
      {"serial unit with low 8 bits zero ends it", L"X", L"12\u01003", "X-12"},
      {"serial ends at a zero unit", L"X", std::wstring(L"12\0" L"3", 4), "X-12"},
      {"serial of 300 units keeps 256", L"X", std::wstring(300, L'7'), "X-" + std::string(256, '7')},
      {"product outside the C locale", L"Caf\u00e9 \u20ac", L"1", std::string("Caf") + C_LOCALE_E_ACUTE + " ?-1"},
      {"product of 300 characters keeps 256 bytes", std::wstring(300, L'P'), L"1", std::string(256, 'P') + "-1"},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw" + std::to_string(i), cases[i].m_strProduct,
                                          cases[i].m_strSerial)));

  ASSERT_EQ(m_link.EnumerateTerminals(), static_cast<int>(cases.size()));
  std::vector<std::string> descriptions = Descriptions();
  ASSERT_EQ(descriptions.size(), cases.size());
  size_t nLongest = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(descriptions[i], cases[i].m_strExpected) << cases[i].m_pszName;
    nLongest = std::max(nLongest, cases[i].m_strExpected.size());
  }
  EXPECT_EQ(m_link.GetMaxDescLen(), static_cast<int>(nLongest));
}

TEST_F(UsbDiscoveryTest, ProductGoesThroughTheLocalesConversion) {
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no UTF-8 locale here";
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw0", L"Caf\u00e9", L"1")));
  // 255 bytes and a character of two: the character is left out whole.
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", std::wstring(255, L'A') + L"\u00e9", L"2")));
  int nCount = m_link.EnumerateTerminals();
  std::setlocale(LC_CTYPE, "C");

  ASSERT_EQ(nCount, 2);
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{"Caf\xc3\xa9-1", std::string(255, 'A') + "-2"}));
}

TEST_F(UsbDiscoveryTest, DescriptionCopyStaysInsideListAndBuffer) {
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw0", L"X", L"123")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 1);
  char szBuffer[8];
  std::memset(szBuffer, '#', sizeof szBuffer);
  EXPECT_EQ(m_link.GetTerminalDescription(0, szBuffer, 5), -1);
  EXPECT_EQ(szBuffer[0], '#');
  EXPECT_EQ(m_link.GetTerminalDescription(0, szBuffer, 6), 0);
  EXPECT_STREQ(szBuffer, "X-123");
  EXPECT_EQ(szBuffer[6], '#');
  EXPECT_EQ(m_link.GetTerminalDescription(-1, szBuffer, sizeof szBuffer), -1);
  EXPECT_EQ(m_link.GetTerminalDescription(1, szBuffer, sizeof szBuffer), -1);
}

TEST_F(UsbDiscoveryTest, ListingAgainReplacesTheList) {
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw0", L"KT-7R", L"1")));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"22222")));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"3")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(m_link.GetMaxDescLen(), 11);

  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw1"));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"4")));
  EXPECT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{"KT-7R-1", "KT-7R-3", "KT-7R-4"}));
  EXPECT_EQ(m_link.GetMaxDescLen(), 7);

  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw0"));
  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw1"));
  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw2"));
  EXPECT_EQ(m_link.EnumerateTerminals(), 0);
  EXPECT_EQ(m_link.GetMaxDescLen(), 0);
  EXPECT_TRUE(Descriptions().empty());
}

// A link without the process's watcher lists through one of its own, which
// remembers: its next listing opens only the newcomers.
TEST_F(UsbDiscoveryTest, ALinksNextListingOpensOnlyTheNewcomers) {
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw0", L"KT-7R", L"1")));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"2")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 2);
  EXPECT_EQ(m_bus.GetOpenCount(), 2);
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"3")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 3);
  EXPECT_EQ(m_bus.GetOpenCount(), 3);
  EXPECT_EQ(Descriptions(), (std::vector<std::string>{"KT-7R-1", "KT-7R-2", "KT-7R-3"}));
}

// Each terminal's far end receives what the link writes while it is open.
std::vector<uint8_t> Received(CHidSimChannel& channel) {
  uint8_t abBuffer[256];
  ssize_t n = channel.Read(abBuffer, sizeof abBuffer, 1000);
  return n > 0 ? std::vector<uint8_t>(abBuffer, abBuffer + n) : std::vector<uint8_t>{};
}

TEST_F(UsbDiscoveryTest, OpenTakesTheNumberFromOne) {
  std::vector<std::shared_ptr<CHidSimChannel>> channels;
  for (int i = 1; i <= 3; ++i) {
    channels.push_back(m_bus.PlugIn(TerminalSpec("/dev/hidraw" + std::to_string(i), L"KT-7R", std::to_wstring(i))));
    ASSERT_TRUE(channels.back());
  }
  ASSERT_TRUE(m_bus.PlugIn(OtherDeviceSpec("/dev/hidraw9", 0x046d, 0xc31c)));
  ASSERT_EQ(m_link.EnumerateTerminals(), 3);

  for (int nNumber : {3, 1}) {
    ASSERT_EQ(m_link.Open(PORT_USB, nNumber), 0) << nNumber;
    EXPECT_EQ(m_link.GetKind(), PORT_USB);
    EXPECT_STREQ(m_link.GetPortName(), ("KT-7R-" + std::to_string(nNumber)).c_str());
    EXPECT_TRUE(m_link.HasReaderThread());
    int32_t nError = -1;
    const uint8_t abFrame[] = {0x02, static_cast<uint8_t>(nNumber), 0x03};
    EXPECT_EQ(m_link.Write(3, abFrame, &nError), 3);
    EXPECT_EQ(nError, 0);
    EXPECT_EQ(Received(*channels[static_cast<size_t>(nNumber) - 1]),
              (std::vector<uint8_t>{0x02, static_cast<uint8_t>(nNumber), 0x03}));
    m_link.Close();
  }

  for (int nNumber : {4, 0, -1}) {
    EXPECT_EQ(m_link.Open(PORT_USB, nNumber), ERR_NO_TERMINAL) << nNumber;
    EXPECT_FALSE(m_link.HasReaderThread());
    EXPECT_FALSE(m_link.IsWatchedForRemoval());
    m_link.Close();
  }
}

TEST_F(UsbDiscoveryTest, TerminalUnpluggedAfterTheListingFailsToOpen) {
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"1")));
  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"2")));
  ASSERT_EQ(m_link.EnumerateTerminals(), 2);
  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw2"));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(m_link.Open(PORT_USB, 2), ERR_PORT_OPEN);
  std::string strDiagnostic = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(strDiagnostic.find("/dev/hidraw2"), std::string::npos) << strDiagnostic;
  EXPECT_FALSE(m_link.IsOpen());
  EXPECT_FALSE(m_link.HasReaderThread());
  EXPECT_FALSE(m_link.IsWatchedForRemoval());
  m_link.Close();
  EXPECT_FALSE(m_link.HasRing());

  // The list is the run's own: the remaining terminal keeps its number.
  ASSERT_EQ(m_link.Open(PORT_USB, 1), 0);
  EXPECT_STREQ(m_link.GetPortName(), "KT-7R-1");
  m_link.Close();
}

// Two links on one bus stand for two runs on one machine: the terminal that
// one has open is refused to the other, from its Open to its Close, while
// listings (the other run's, and the holder's own watcher's) still see it.
class UsbTerminalHoldTest : public UsbDiscoveryTest {
 protected:
  static constexpr int WAIT_MS = 5000;

  void SetUp() override {
    UsbDiscoveryTest::SetUp();
    m_pFarEnd = m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"1"));
    ASSERT_TRUE(m_pFarEnd);
    ASSERT_EQ(m_link.EnumerateTerminals(), 1);
    ASSERT_EQ(m_other.EnumerateTerminals(), 1);
  }

  // Opens the second link on the terminal; returns what it said on standard error.
  std::string OpenOther(int nExpected) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m_other.Open(PORT_USB, 1), nExpected);
    return ::testing::internal::GetCapturedStderr();
  }

  std::shared_ptr<CHidSimChannel> m_pFarEnd;
  CTerminalLink m_other{m_bus};
};

TEST_F(UsbTerminalHoldTest, SecondOpenIsRefusedAsInUseUntilTheFirstCloses) {
  ASSERT_EQ(m_link.Open(PORT_USB, 1), 0);
  EXPECT_TRUE(m_bus.IsHeld("/dev/hidraw1"));

  const std::string strRefused = OpenOther(ERR_PORT_OPEN);
  EXPECT_EQ(strRefused, "brimload: cannot open the USB terminal /dev/hidraw1: in use by another run (another brimload is upgrading it)\n");
  EXPECT_FALSE(m_other.IsOpen());
  EXPECT_FALSE(m_other.HasReaderThread());
  m_other.Close();
  // The refused link took nothing away: the holder still writes to its terminal.
  int32_t nError = -1;
  const uint8_t abFrame[] = {0x02, 0x11, 0x03};
  EXPECT_EQ(m_link.Write(3, abFrame, &nError), 3);
  EXPECT_EQ(Received(*m_pFarEnd), (std::vector<uint8_t>{0x02, 0x11, 0x03}));

  // A listing during the hold sees the terminal, numbered as ever.
  EXPECT_EQ(m_other.EnumerateTerminals(), 1);
  EXPECT_TRUE(m_other.GetUnopenedTerminals().empty());

  m_link.Close();
  EXPECT_FALSE(m_bus.IsHeld("/dev/hidraw1"));
  EXPECT_EQ(OpenOther(0), "");
  EXPECT_STREQ(m_other.GetPortName(), "KT-7R-1");
  m_other.Close();
  EXPECT_FALSE(m_bus.IsHeld("/dev/hidraw1"));
}

// The holder's watcher lists during the hold without opening the held
// terminal again, and its Close on a removal gives the terminal up.
TEST_F(UsbTerminalHoldTest, TheHoldersWatcherKeepsItsTerminalAndGivesItUpWhenItGoes) {
  CBusWatcher watcher(m_bus);
  std::string strReason;
  ASSERT_TRUE(watcher.Start(strReason)) << strReason;
  CTerminalLink holder(m_bus, &watcher);
  ASSERT_EQ(holder.EnumerateTerminals(), 1);
  ASSERT_EQ(holder.Open(PORT_USB, 1), 0);
  const int nOpens = m_bus.GetOpenCount();
  EXPECT_EQ(holder.EnumerateTerminals(), 1);
  EXPECT_EQ(m_bus.GetOpenCount(), nOpens);
  EXPECT_TRUE(holder.IsOpen());

  ASSERT_TRUE(m_bus.Unplug("/dev/hidraw1", false));
  // The watcher's Close, on its own thread, releases the claim.
  for (int i = 0; i < WAIT_MS / 10 && m_bus.IsHeld("/dev/hidraw1"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(m_bus.IsHeld("/dev/hidraw1"));
  EXPECT_TRUE(holder.WasUnplugged());

  ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw1", L"KT-7R", L"1")));
  EXPECT_EQ(OpenOther(0), "");
  m_other.Close();
  holder.Close();
}

// The bus watcher's listings: what they open, how often they pause, and how
// they number the plug-ins.
class BusWatcherListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_watcher.SetPause([this](const CWakeSignal&, int nMs) {
      m_pauses.push_back(nMs);
      return true;
    });
  }

  void PlugInTerminals(int nFirst, int nCount) {
    for (int i = nFirst; i < nFirst + nCount; ++i)
      ASSERT_TRUE(m_bus.PlugIn(TerminalSpec("/dev/hidraw" + std::to_string(i), L"KT-7R", std::to_wstring(i))));
  }

  CSimHidBus m_bus;
  CBusWatcher m_watcher{m_bus};
  std::vector<int> m_pauses;  // the listings' pauses, as asked for; listed on the test's thread only
};

TEST_F(BusWatcherListingTest, TerminalsFoundNewArePausedForOnceAndKnownOnesNeverOpenedAgain) {
  for (const int nCount : {1, 5, 32}) {
    SCOPED_TRACE(nCount);
    CSimHidBus bus;
    std::vector<int> pauses;
    CBusWatcher watcher(bus);
    watcher.SetPause([&](const CWakeSignal&, int nMs) {
      pauses.push_back(nMs);
      return true;
    });
    ASSERT_TRUE(bus.PlugIn(OtherDeviceSpec("/dev/hidraw900", 0x046d, 0xc31c)));
    for (int i = 0; i < nCount; ++i)
      ASSERT_TRUE(bus.PlugIn(TerminalSpec("/dev/hidraw" + std::to_string(i), L"KT-7R", std::to_wstring(i))));

    const CBusListing first = watcher.List();
    ASSERT_EQ(first.m_terminals.size(), static_cast<size_t>(nCount));
    EXPECT_EQ(pauses, std::vector<int>{TERMINAL_PAUSE_MS});
    // Every terminal once; the other device never.
    EXPECT_EQ(bus.GetOpenCount(), nCount);

    const CBusListing second = watcher.List();
    EXPECT_EQ(pauses.size(), 1u);
    EXPECT_EQ(bus.GetOpenCount(), nCount);
    ASSERT_EQ(second.m_terminals.size(), first.m_terminals.size());
    for (size_t i = 0; i < first.m_terminals.size(); ++i) {
      EXPECT_EQ(second.m_terminals[i].m_strDescription, first.m_terminals[i].m_strDescription);
      EXPECT_EQ(second.m_terminals[i].m_nPlugIn, first.m_terminals[i].m_nPlugIn);
    }
  }
}

TEST_F(BusWatcherListingTest, ALaterListingOpensAndPausesForTheNewcomersAlone) {
  PlugInTerminals(1, 3);
  ASSERT_EQ(m_watcher.List().m_terminals.size(), 3u);
  CSimHidDeviceSpec refusing = TerminalSpec("/dev/hidraw8", L"KT-7R", L"8");
  refusing.m_nOpenError = EACCES;
  ASSERT_TRUE(m_bus.PlugIn(refusing));
  PlugInTerminals(4, 2);

  const int nOpens = m_bus.GetOpenCount();
  const CBusListing listing = m_watcher.List();
  EXPECT_EQ(listing.m_terminals.size(), 5u);
  EXPECT_EQ(listing.m_unopened.size(), 1u);
  EXPECT_EQ(m_bus.GetOpenCount(), nOpens + 3);
  EXPECT_EQ(m_pauses.size(), 2u);

  // A terminal that cannot be opened is tried again by every listing, and
  // costs no pause while it fails.
  EXPECT_EQ(m_watcher.List().m_unopened.size(), 1u);
  EXPECT_EQ(m_bus.GetOpenCount(), nOpens + 4);
  EXPECT_EQ(m_pauses.size(), 2u);

  // Links listing through the same watcher open nothing known.
  CTerminalLink first(m_bus, &m_watcher);
  CTerminalLink second(m_bus, &m_watcher);
  EXPECT_EQ(first.EnumerateTerminals(), 5);
  EXPECT_EQ(second.EnumerateTerminals(), 5);
  EXPECT_EQ(m_bus.GetOpenCount(), nOpens + 6);
  EXPECT_EQ(m_pauses.size(), 2u);
}

// A plug-in number stands for one plug-in: a terminal taken away and another
// (or the same) plugged in at its path between two listings is a new one.
TEST_F(BusWatcherListingTest, ATerminalPluggedInAgainAtTheSamePathIsANewPlugIn) {
  struct CCase {
    const char* m_pszName;
    bool m_bStarted;           // the watcher hears the changes
    bool m_bSerialListed;      // the enumeration gives the serial number
    const char* m_pszNext;     // the serial number of the terminal plugged in again
    bool m_bNewPlugIn;
  };
  const std::vector<CCase> cases = {
      {"another terminal, the changes heard", true, false, "2", true},
      {"the same terminal, the changes heard", true, false, "1", true},
      {"another terminal, no change heard, the serial number listed", false, true, "2", true},
      {"left alone", true, true, nullptr, false},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    CSimHidBus bus;
    CBusWatcher watcher(bus);
    std::string strReason;
    if (c.m_bStarted) {
      ASSERT_TRUE(watcher.Start(strReason)) << strReason;
    }
    CSimHidDeviceSpec spec = TerminalSpec("/dev/hidraw1", L"KT-7R", L"1");
    spec.m_bSerialListed = c.m_bSerialListed;
    ASSERT_TRUE(bus.PlugIn(spec));
    const CBusListing before = watcher.List();
    ASSERT_EQ(before.m_terminals.size(), 1u);
    EXPECT_NE(before.m_terminals[0].m_nPlugIn, 0u);

    if (c.m_pszNext != nullptr) {
      ASSERT_TRUE(bus.Unplug("/dev/hidraw1"));
      spec.m_strSerial = std::wstring(c.m_pszNext, c.m_pszNext + std::strlen(c.m_pszNext));
      ASSERT_TRUE(bus.PlugIn(spec));
    }
    const CBusListing after = watcher.List();
    ASSERT_EQ(after.m_terminals.size(), 1u);
    EXPECT_EQ(after.m_terminals[0].m_nPlugIn != before.m_terminals[0].m_nPlugIn, c.m_bNewPlugIn);
    const std::string strSerial = c.m_pszNext != nullptr ? c.m_pszNext : "1";
    EXPECT_EQ(after.m_terminals[0].m_strDescription, "KT-7R-" + strSerial);
    EXPECT_EQ(after.m_nGeneration != before.m_nGeneration, c.m_bNewPlugIn);
  }
}

// A terminal plugged in while a listing goes on, whose change the watcher's
// thread hears before that listing ends, is not in the listing: a wait for a
// change after the listing's generation ends at once, so that its caller (a
// station) lists again and finds it, rather than at the periodic listing.
TEST_F(BusWatcherListingTest, ATerminalPluggedInWhileAListingGoesOnEndsTheWaitAfterIt) {
  PlugInTerminals(1, 1);
  bool bPluggedIn = false;
  // The listing's pause for the terminal found new: the second one is plugged
  // in then, and the watcher's thread hears it.
  m_watcher.SetPause([this, &bPluggedIn](const CWakeSignal&, int) {
    if (bPluggedIn) return true;
    bPluggedIn = true;
    const uint64_t nBefore = m_watcher.Generation();
    PlugInTerminals(2, 1);
    for (int nTry = 0; nTry < 2000 && m_watcher.Generation() == nBefore; ++nTry)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_NE(m_watcher.Generation(), nBefore) << "the watcher did not hear the plug-in";
    return true;
  });
  std::string strReason;
  ASSERT_TRUE(m_watcher.Start(strReason)) << strReason;
  const CBusListing listing = m_watcher.List();
  ASSERT_TRUE(bPluggedIn);
  EXPECT_EQ(listing.m_terminals.size(), 1u);

  CWakeSignal stop;
  EXPECT_NE(m_watcher.WaitForChange(listing.m_nGeneration, stop, 500), listing.m_nGeneration);
  EXPECT_EQ(m_watcher.List().m_terminals.size(), 2u);
}

TEST_F(BusWatcherListingTest, WaitForChangeEndsAtAChangeTheStopOrTheTimeOut) {
  std::string strReason;
  ASSERT_TRUE(m_watcher.Start(strReason)) << strReason;
  EXPECT_TRUE(m_watcher.HasChangeEvents());
  PlugInTerminals(1, 1);
  const uint64_t nSeen = m_watcher.List().m_nGeneration;
  CWakeSignal stop;

  std::jthread plugger([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    m_bus.PlugIn(TerminalSpec("/dev/hidraw2", L"KT-7R", L"2"));
  });
  const uint64_t nChanged = m_watcher.WaitForChange(nSeen, stop, 20000);
  EXPECT_GT(nChanged, nSeen);
  plugger.join();
  const CBusListing listing = m_watcher.List();
  EXPECT_EQ(listing.m_terminals.size(), 2u);

  // Nothing changes: the time-out, then the stop, end the wait.
  EXPECT_EQ(m_watcher.WaitForChange(listing.m_nGeneration, stop, 10), listing.m_nGeneration);
  stop.Signal();
  const auto tStart = std::chrono::steady_clock::now();
  EXPECT_EQ(m_watcher.WaitForChange(listing.m_nGeneration, stop, 20000), listing.m_nGeneration);
  EXPECT_LT(std::chrono::steady_clock::now() - tStart, std::chrono::seconds(10));
}

}  // namespace
