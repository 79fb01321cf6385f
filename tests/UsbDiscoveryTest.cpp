// Listing the KT-7R terminals on a simulated USB bus, their descriptions, and
// opening one by its number.

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <memory>
#include <cstring>
#include <string>
#include <vector>

#include "link/TerminalLink.h"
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
    EXPECT_FALSE(m_link.HasMonitorThread());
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
  EXPECT_FALSE(m_link.HasMonitorThread());
  m_link.Close();
  EXPECT_FALSE(m_link.HasRing());

  // The list is the run's own: the remaining terminal keeps its number.
  ASSERT_EQ(m_link.Open(PORT_USB, 1), 0);
  EXPECT_STREQ(m_link.GetPortName(), "KT-7R-1");
  m_link.Close();
}

}  // namespace
