// kt7r-sim --usb-gadget's parts that need no kernel with dummy_hcd: the
// report descriptor, the channel over a HID function's device (a
// SOCK_SEQPACKET socket pair stands in for /dev/hidgN, one report a packet),
// the gadget's configfs layout written into a folder of the test's, and the
// sysfs look-ups over a tree of the test's. tests/system/gadget-terminals.sh
// runs the whole mode in a machine whose kernel has them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/HidBus.h"
#include "protocol/Frames.h"
#include "sim/tool/GadgetBus.h"
#include "sim/tool/GadgetConfigfs.h"
#include "sim/tool/GadgetKernel.h"
#include "sim/tool/GadgetReportDescriptor.h"
#include "sim/tool/HidGadgetChannel.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {
using Bytes = std::vector<uint8_t>;

std::string ReadText(const std::string& strPath) {
  const Bytes ab = ReadWholeFile(strPath);
  return std::string(ab.begin(), ab.end());
}

bool IsFolder(const std::string& strPath) {
  struct stat st {};
  return lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---- The report descriptor -------------------------------------------------

// The main items of a HID report descriptor with the global state they were
// declared under, as a host's parser reads it.
struct CMainItem {
  uint8_t m_nTag;  // 0x80 Input, 0x90 Output, 0xB0 Feature, 0xA0 Collection, 0xC0 End Collection
  uint32_t m_nUsagePage;
  uint32_t m_nReportSize;
  uint32_t m_nReportCount;
};
struct CParsedDescriptor {
  std::vector<CMainItem> m_main;
  bool m_bReportId = false;
  bool m_bWhole = true;  // every item had all its bytes
};

CParsedDescriptor ParseDescriptor(const Bytes& ab) {
  CParsedDescriptor parsed;
  uint32_t nUsagePage = 0, nReportSize = 0, nReportCount = 0;
  for (size_t i = 0; i < ab.size();) {
    const uint8_t nPrefix = ab[i];
    const size_t nSize = (nPrefix & 3) == 3 ? 4 : (nPrefix & 3);
    if (i + 1 + nSize > ab.size()) {
      parsed.m_bWhole = false;
      break;
    }
    uint32_t nValue = 0;
    for (size_t k = 0; k < nSize; ++k) nValue |= static_cast<uint32_t>(ab[i + 1 + k]) << (8 * k);
    const uint8_t nTagType = nPrefix & 0xFC;
    switch (nTagType) {
      case 0x04: nUsagePage = nValue; break;
      case 0x74: nReportSize = nValue; break;
      case 0x94: nReportCount = nValue; break;
      case 0x84: parsed.m_bReportId = true; break;
      case 0x80: case 0x90: case 0xB0: case 0xA0: case 0xC0:
        parsed.m_main.push_back({nTagType, nUsagePage, nReportSize, nReportCount});
        break;
      default: break;
    }
    i += 1 + nSize;
  }
  return parsed;
}

TEST(GadgetReportDescriptor, OneVendorInputAndOutputReportOfSixtyFourBytesWithoutReportId) {
  const CParsedDescriptor parsed = ParseDescriptor(GadgetReportDescriptor());
  ASSERT_TRUE(parsed.m_bWhole);
  EXPECT_FALSE(parsed.m_bReportId) << "an unnumbered report: hidraw hands it over without an id byte";
  ASSERT_EQ(parsed.m_main.size(), 4u);
  EXPECT_EQ(parsed.m_main.front().m_nTag, 0xA0);
  EXPECT_EQ(parsed.m_main.back().m_nTag, 0xC0);
  int nInputs = 0, nOutputs = 0;
  for (const CMainItem& item : parsed.m_main) {
    if (item.m_nTag != 0x80 && item.m_nTag != 0x90) continue;
    (item.m_nTag == 0x80 ? nInputs : nOutputs)++;
    EXPECT_EQ(item.m_nUsagePage, 0xFF00u) << "vendor-defined: no driver but hidraw takes it";
    EXPECT_EQ(item.m_nReportSize * item.m_nReportCount, 8 * GADGET_REPORT_LENGTH);
  }
  EXPECT_EQ(nInputs, 1);
  EXPECT_EQ(nOutputs, 1);
  // The product's report: the id 0 and the gadget's report.
  EXPECT_EQ(GADGET_REPORT_LENGTH + 1, HID_REPORT_SIZE);
}

// ---- The channel over the function's device --------------------------------

class HidGadgetChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int an[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, an), 0);
    m_nHostFd = an[1];
    // The terminal's end a second time, for a test that writes past the channel.
    m_nTerminalFd = dup(an[0]);
    m_pChannel = std::make_unique<CHidGadgetChannel>(an[0], 0);
    ASSERT_TRUE(m_pChannel->IsValid());
  }
  void TearDown() override {
    close(m_nHostFd);
    close(m_nTerminalFd);
  }

  // The host's output report, as the host's hidraw driver hands it to the function.
  void HostWrite(const Bytes& abReport) {
    ASSERT_EQ(send(m_nHostFd, abReport.data(), abReport.size(), 0), static_cast<ssize_t>(abReport.size()));
  }
  static Bytes Report(const Bytes& abPayload) {
    Bytes ab(GADGET_REPORT_LENGTH, 0);
    ab[0] = static_cast<uint8_t>(abPayload.size());
    std::copy(abPayload.begin(), abPayload.end(), ab.begin() + 1);
    return ab;
  }
  // The terminal's input reports that have come, one a packet.
  std::vector<Bytes> HostReadAll() {
    std::vector<Bytes> reports;
    for (;;) {
      Bytes ab(256);
      const ssize_t n = recv(m_nHostFd, ab.data(), ab.size(), MSG_DONTWAIT);
      if (n <= 0) return reports;
      ab.resize(static_cast<size_t>(n));
      reports.push_back(ab);
    }
  }
  Bytes TerminalRead(size_t nCount) {
    Bytes ab;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ab.size() < nCount && std::chrono::steady_clock::now() < tEnd) {
      uint8_t abPart[256];
      const ssize_t n = m_pChannel->Read(abPart, std::min(sizeof abPart, nCount - ab.size()), 100);
      if (n < 0) break;
      ab.insert(ab.end(), abPart, abPart + n);
    }
    return ab;
  }

  int m_nHostFd = -1;
  int m_nTerminalFd = -1;
  std::unique_ptr<CHidGadgetChannel> m_pChannel;
};

TEST_F(HidGadgetChannelTest, TerminalBytesLeaveInReportsOfAtMostSixtyThreePayloadBytes) {
  Bytes abFrame(150);
  for (size_t i = 0; i < abFrame.size(); ++i) abFrame[i] = static_cast<uint8_t>(i * 7 + 1);
  ASSERT_TRUE(m_pChannel->Write(abFrame.data(), abFrame.size()));
  const std::vector<Bytes> reports = HostReadAll();
  ASSERT_EQ(reports.size(), 3u);
  Bytes abJoined;
  for (size_t i = 0; i < reports.size(); ++i) {
    const Bytes& report = reports[i];
    ASSERT_EQ(report.size(), GADGET_REPORT_LENGTH) << "one whole report a write, no id byte";
    const size_t nPayload = report[0];
    EXPECT_EQ(nPayload, i < 2 ? 63u : 24u);
    abJoined.insert(abJoined.end(), report.begin() + 1, report.begin() + 1 + static_cast<ptrdiff_t>(nPayload));
    EXPECT_TRUE(std::all_of(report.begin() + 1 + static_cast<ptrdiff_t>(nPayload), report.end(),
                            [](uint8_t b) { return b == 0; }))
        << "filler after the payload";
  }
  EXPECT_EQ(abJoined, abFrame);
  EXPECT_TRUE(m_pChannel->WaitUntilTaken(100));
}

TEST_F(HidGadgetChannelTest, HostReportsBecomeTheirPayloadsAndIllFormedOnesAreSkipped) {
  HostWrite(Report({1, 2, 3}));
  HostWrite(Bytes(GADGET_REPORT_LENGTH, 0));  // length 0: nothing
  Bytes abTooLong(GADGET_REPORT_LENGTH, 9);
  abTooLong[0] = 64;  // more than a report holds
  HostWrite(abTooLong);
  Bytes abShort = {10, 1, 2};  // says 10 bytes, brings 2: a short transfer
  HostWrite(abShort);
  HostWrite(Report({4, 5}));
  EXPECT_EQ(TerminalRead(5), (Bytes{1, 2, 3, 4, 5}));
  uint8_t b = 0;
  EXPECT_EQ(m_pChannel->Read(&b, 1, 50), 0) << "nothing more within the time-out";
}

TEST_F(HidGadgetChannelTest, AReportIsReadInPartsWhenTheTerminalAsksForLess) {
  HostWrite(Report({1, 2, 3, 4}));
  uint8_t ab[2];
  ASSERT_EQ(m_pChannel->Read(ab, 2, 1000), 2);
  EXPECT_EQ(ab[1], 2);
  ASSERT_EQ(m_pChannel->Read(ab, 2, 1000), 2);
  EXPECT_EQ(ab[0], 3);
  EXPECT_EQ(ab[1], 4);
}

TEST_F(HidGadgetChannelTest, FirmwareHeaderIsTimedFromItsReport) {
  CHidGadgetChannel::CClock::time_point tHeader, tTaken;
  EXPECT_FALSE(m_pChannel->TakeFirmwareTimes(tHeader, tTaken));
  Bytes abHeader(HEADER_FRAME_SIZE, 0);
  abHeader[0] = FRAME_ESC;
  abHeader[1] = FRAME_STX;
  abHeader[4] = CMD_FIRMWARE;
  HostWrite(Report(abHeader));
  EXPECT_EQ(TerminalRead(HEADER_FRAME_SIZE), abHeader);
  ASSERT_TRUE(m_pChannel->Write(abHeader.data(), 1));
  ASSERT_TRUE(m_pChannel->WaitUntilTaken(100));
  ASSERT_TRUE(m_pChannel->TakeFirmwareTimes(tHeader, tTaken));
  EXPECT_LE(tHeader, tTaken);
  EXPECT_FALSE(m_pChannel->TakeFirmwareTimes(tHeader, tTaken)) << "once per header";
}

TEST_F(HidGadgetChannelTest, UnplugEndsAWaitingReadAndEveryLaterCall) {
  auto read = std::async(std::launch::async, [this] {
    uint8_t b = 0;
    return m_pChannel->Read(&b, 1, 10000);
  });
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  m_pChannel->Unplug();
  ASSERT_EQ(read.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(read.get(), -1);
  const uint8_t b = 1;
  EXPECT_FALSE(m_pChannel->Write(&b, 1));
  EXPECT_FALSE(m_pChannel->WaitUntilTaken(100));
  EXPECT_TRUE(HostReadAll().empty());
}

TEST_F(HidGadgetChannelTest, AReportTheHostDoesNotTakeIsNotTakenUntilItReads) {
  // The function takes a report while the last still waits for the host:
  // here the socket's queue, which the host leaves full.
  const Bytes abReport = Report({1});
  int nSent = 0;
  while (send(m_nTerminalFd, abReport.data(), abReport.size(), MSG_DONTWAIT) > 0) ++nSent;
  ASSERT_GT(nSent, 0);
  EXPECT_FALSE(m_pChannel->WaitUntilTaken(100));
  EXPECT_EQ(HostReadAll().size(), static_cast<size_t>(nSent));
  EXPECT_TRUE(m_pChannel->WaitUntilTaken(1000));
}

// ---- The gadget in configfs ------------------------------------------------

CGadgetIdentity TerminalIdentity(const std::string& strSerial) {
  CGadgetIdentity identity;
  identity.m_nVendorId = KT7R_VENDOR_ID;
  identity.m_nProductId = KT7R_PRODUCT_ID;
  identity.m_nRelease = 0x0100;
  identity.m_strProduct = "KT-7R";
  identity.m_strSerial = strSerial;
  identity.m_abReportDescriptor = GadgetReportDescriptor();
  identity.m_nReportLength = GADGET_REPORT_LENGTH;
  return identity;
}

TEST(GadgetConfigfs, MakesTheTerminalsIdentityConfigurationAndHidFunction) {
  CTempFolder folder;
  CGadgetConfigfs configfs(folder.Path());
  const std::string strName = CGadgetConfigfs::GadgetName(4242, "A1");
  EXPECT_EQ(strName, "kt7r-sim.4242.A1");
  std::string strError;
  ASSERT_TRUE(configfs.Create(strName, TerminalIdentity("A1"), strError)) << strError;
  const std::string g = folder.PathOf(strName);
  EXPECT_EQ(ReadText(g + "/idVendor"), "0x1209");
  EXPECT_EQ(ReadText(g + "/idProduct"), "0x0001");
  EXPECT_EQ(ReadText(g + "/bcdDevice"), "0x0100");
  EXPECT_EQ(ReadText(g + "/strings/0x409/product"), "KT-7R");
  EXPECT_EQ(ReadText(g + "/strings/0x409/serialnumber"), "A1");
  EXPECT_EQ(ReadText(g + "/functions/hid.usb0/protocol"), "0");
  EXPECT_EQ(ReadText(g + "/functions/hid.usb0/subclass"), "0");
  EXPECT_EQ(ReadText(g + "/functions/hid.usb0/report_length"), "64");
  EXPECT_EQ(ReadWholeFile(g + "/functions/hid.usb0/report_desc"), GadgetReportDescriptor());
  char szTarget[4096] = {};
  ASSERT_GT(readlink((g + "/configs/c.1/hid.usb0").c_str(), szTarget, sizeof szTarget - 1), 0);
  EXPECT_EQ(std::string(szTarget), g + "/functions/hid.usb0") << "the configuration holds the function";
  EXPECT_EQ(configfs.BoundUdc(strName), "") << "made unplugged";

  EXPECT_FALSE(configfs.Create(strName, TerminalIdentity("A1"), strError)) << "one gadget of a name";
  EXPECT_NE(strError.find(g), std::string::npos) << strError;
}

TEST(GadgetConfigfs, BindingPlugsInAndUnbindingUnplugs) {
  CTempFolder folder;
  CGadgetConfigfs configfs(folder.Path());
  std::string strError;
  ASSERT_TRUE(configfs.Create("kt7r-sim.1.B2", TerminalIdentity("B2"), strError)) << strError;
  ASSERT_EQ(configfs.Bind("kt7r-sim.1.B2", "dummy_udc.3", strError), 0) << strError;
  EXPECT_EQ(ReadText(folder.PathOf("kt7r-sim.1.B2/UDC")), "dummy_udc.3\n") << "as echo writes it";
  EXPECT_EQ(configfs.BoundUdc("kt7r-sim.1.B2"), "dummy_udc.3");
  ASSERT_TRUE(configfs.Unbind("kt7r-sim.1.B2", strError)) << strError;
  EXPECT_EQ(ReadText(folder.PathOf("kt7r-sim.1.B2/UDC")), "\n") << "as echo \"\" writes it";
  EXPECT_EQ(configfs.BoundUdc("kt7r-sim.1.B2"), "");

  folder.WriteFile("kt7r-sim.1.B2/functions/hid.usb0/dev", "246:3\n");
  unsigned nMajor = 0, nMinor = 0;
  ASSERT_TRUE(configfs.FunctionDevice("kt7r-sim.1.B2", nMajor, nMinor));
  EXPECT_EQ(nMajor, 246u);
  EXPECT_EQ(nMinor, 3u);
}

TEST(GadgetConfigfs, RemoveUnbindsAndTakesDownEveryPartLinksFirst) {
  CTempFolder folder;
  CGadgetConfigfs configfs(folder.Path());
  std::string strError;
  ASSERT_TRUE(configfs.Create("kt7r-sim.1.C3", TerminalIdentity("C3"), strError)) << strError;
  ASSERT_EQ(configfs.Bind("kt7r-sim.1.C3", "dummy_udc.0", strError), 0);
  // Parts another tool may have added to a gadget left behind.
  folder.MakeFolder("kt7r-sim.1.C3/configs/c.2/strings/0x409");
  ASSERT_EQ(symlink(folder.PathOf("kt7r-sim.1.C3/functions/hid.usb0").c_str(),
                    folder.PathOf("kt7r-sim.1.C3/configs/c.2/hid.usb0").c_str()),
            0);
  folder.MakeFolder("kt7r-sim.1.C3/os_desc");
  ASSERT_EQ(symlink(folder.PathOf("kt7r-sim.1.C3/configs/c.1").c_str(),
                    folder.PathOf("kt7r-sim.1.C3/os_desc/c.1").c_str()),
            0);
  // Something outside the gadget that a link names stays.
  const std::string strOutside = folder.WriteFile("outside/keep", "kept");
  ASSERT_EQ(symlink(folder.PathOf("outside").c_str(), folder.PathOf("kt7r-sim.1.C3/functions/elsewhere").c_str()), 0);

  ASSERT_TRUE(configfs.Remove("kt7r-sim.1.C3", strError)) << strError;
  EXPECT_FALSE(folder.Exists("kt7r-sim.1.C3"));
  EXPECT_EQ(ReadText(strOutside), "kept") << "links are removed, never followed";
  EXPECT_TRUE(configfs.Remove("kt7r-sim.1.C3", strError)) << "a gadget not there is removed";

  folder.WriteFile("kt7r-sim.1.D4", "a file");
  EXPECT_FALSE(configfs.Remove("kt7r-sim.1.D4", strError)) << "only a gadget's folder";
  EXPECT_TRUE(folder.Exists("kt7r-sim.1.D4"));
}

TEST(GadgetConfigfs, LeftGadgetsAreThoseOfEndedRunsAlone) {
  CTempFolder folder;
  for (const char* pszName : {"kt7r-sim.111.A1", "kt7r-sim.111.B.2", "kt7r-sim.222.A1", "kt7r-sim.x.A1",
                              "kt7r-sim.333", "g1"})
    folder.MakeFolder(pszName);
  folder.WriteFile("kt7r-sim.444.A1", "not a gadget");
  CGadgetConfigfs configfs(folder.Path());
  std::vector<CLeftGadget> left = configfs.FindLeftGadgets([](pid_t nPid) { return nPid == 222; });
  std::sort(left.begin(), left.end(), [](const auto& a, const auto& b) { return a.m_strName < b.m_strName; });
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].m_strName, "kt7r-sim.111.A1");
  EXPECT_EQ(left[0].m_nPid, 111);
  EXPECT_EQ(left[1].m_strName, "kt7r-sim.111.B.2");
}

TEST(GadgetConfigfs, ALiveSimulatorIsToldFromAnyOtherProcess) {
  EXPECT_FALSE(IsLiveSimProcess(getpid())) << "alive, but not kt7r-sim";
  CTempFolder folder;
  CChildProcess sim;
  CProcessSpec spec;
  spec.m_strBinary = KT7R_SIM_BINARY;
  spec.m_arguments = {"--usb-bus", folder.PathOf("bus")};
  spec.m_bCloseStdin = false;
  ASSERT_TRUE(sim.Start(spec));
  ASSERT_TRUE(sim.WaitForStdout("ready on", 10000)) << sim.Stderr();
  EXPECT_TRUE(IsLiveSimProcess(sim.Pid()));
  const pid_t nPid = sim.Pid();
  kill(nPid, SIGTERM);
  ASSERT_TRUE(sim.Ended(10000));
  sim.Wait(1000);
  EXPECT_FALSE(IsLiveSimProcess(nPid)) << "ended";
}

// ---- The kernel's side, in sysfs -------------------------------------------

class GadgetKernelTest : public ::testing::Test {
 protected:
  void Link(const std::string& strName, const std::string& strTarget) {
    const std::string strPath = m_folder.PathOf(strName);
    m_folder.MakeFolder(strName.substr(0, strName.rfind('/')));
    ASSERT_EQ(symlink(strTarget.c_str(), strPath.c_str()), 0) << strPath;
  }
  CTempFolder m_folder;
  CGadgetKernel m_kernel{m_folder.PathOf("sys"), "/dev"};
};

TEST_F(GadgetKernelTest, DummyUdcsInTheirNumbersOrder) {
  // Links to the UDCs' folders in sysfs; folders here.
  for (const char* pszUdc : {"dummy_udc.10", "dummy_udc.2", "dummy_udc.0", "fe980000.usb", "dummy_udc.x"})
    m_folder.MakeFolder(std::string("sys/class/udc/") + pszUdc);
  EXPECT_EQ(m_kernel.DummyUdcs(), (std::vector<std::string>{"dummy_udc.0", "dummy_udc.2", "dummy_udc.10"}));
  m_folder.WriteFile("sys/class/udc/dummy_udc.2/state", "configured\n");
  EXPECT_EQ(m_kernel.UdcState("dummy_udc.2"), "configured");
}

TEST_F(GadgetKernelTest, TheHostsHidrawNodeAndPortBelowTheMatchingHostController) {
  Link("sys/class/hidraw/hidraw0", "../../devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/0003:046D:C52B.0001/hidraw/hidraw0");
  Link("sys/class/hidraw/hidraw3",
       "../../devices/platform/dummy_hcd.12/usb14/14-1/14-1:1.0/0003:1209:0001.0007/hidraw/hidraw3");
  Link("sys/class/hidraw/hidraw5",
       "../../devices/platform/dummy_hcd.1/usb3/3-1/3-1:1.0/0003:1209:0001.0004/hidraw/hidraw5");
  std::string strNode, strPort;
  ASSERT_TRUE(m_kernel.HostHidraw("dummy_udc.1", strNode, strPort));
  EXPECT_EQ(strNode, "/dev/hidraw5");
  EXPECT_EQ(strPort, "3-1") << "as udev names the USB device";
  ASSERT_TRUE(m_kernel.HostHidraw("dummy_udc.12", strNode, strPort));
  EXPECT_EQ(strNode, "/dev/hidraw3");
  EXPECT_EQ(strPort, "14-1");
  EXPECT_FALSE(m_kernel.HostHidraw("dummy_udc.2", strNode, strPort)) << "nothing plugged in there";
  EXPECT_FALSE(m_kernel.HostHidraw("fe980000.usb", strNode, strPort));
}

TEST_F(GadgetKernelTest, CharacterNodeByItsNumberAndModuleParameters) {
  m_folder.WriteFile("sys/dev/char/246:1/uevent", "MAJOR=246\nMINOR=1\nDEVNAME=hidg1\n");
  EXPECT_EQ(m_kernel.CharacterNode(246, 1), "/dev/hidg1");
  EXPECT_EQ(m_kernel.CharacterNode(246, 2), "");
  m_folder.WriteFile("sys/module/dummy_hcd/parameters/is_high_speed", "N\n");
  EXPECT_TRUE(m_kernel.IsModuleLoaded("dummy_hcd"));
  EXPECT_FALSE(m_kernel.IsModuleLoaded("libcomposite"));
  EXPECT_EQ(m_kernel.ModuleParameter("dummy_hcd", "is_high_speed"), "N");
}

TEST_F(GadgetKernelTest, StartRemovesTheGadgetsOfEndedRunsAndSaysSo) {
  // A kernel with the modules loaded and two UDCs, and a configfs with a
  // killed run's gadget, bound, and one of a live run.
  m_folder.MakeFolder("sys/module/dummy_hcd");
  m_folder.MakeFolder("sys/class/udc/dummy_udc.0");
  m_folder.MakeFolder("sys/class/udc/dummy_udc.1");
  const std::string strGadgets = m_folder.MakeFolder("usb_gadget");
  CGadgetConfigfs configfs(strGadgets);
  std::string strError;
  // A process number that no process has: beyond the largest the kernel hands out.
  const pid_t nEnded = 4194305;
  const std::string strLeft = CGadgetConfigfs::GadgetName(nEnded, "A1");
  ASSERT_TRUE(configfs.Create(strLeft, TerminalIdentity("A1"), strError)) << strError;
  ASSERT_EQ(configfs.Bind(strLeft, "dummy_udc.0", strError), 0);
  CTempFolder live;
  CChildProcess sim;
  CProcessSpec spec;
  spec.m_strBinary = KT7R_SIM_BINARY;
  spec.m_arguments = {"--usb-bus", live.PathOf("bus")};
  spec.m_bCloseStdin = false;
  ASSERT_TRUE(sim.Start(spec));
  ASSERT_TRUE(sim.WaitForStdout("ready on", 10000)) << sim.Stderr();
  const std::string strLive = CGadgetConfigfs::GadgetName(sim.Pid(), "B2");
  ASSERT_TRUE(configfs.Create(strLive, TerminalIdentity("B2"), strError)) << strError;

  CSimUsbOptions usb;
  usb.m_bGadget = true;
  CSimConfig config;
  CWakeSignal stop;
  std::vector<std::string> printed, errors;
  CGadgetBus bus(
      usb, config, [&](const std::string& str) { printed.push_back(str); },
      [&](const std::string& str) { errors.push_back(str); }, [](CSimBusTerminal&, const CSimSessionResult&, double) {},
      stop, configfs, m_kernel);
  ASSERT_TRUE(bus.Start(strError)) << strError;
  EXPECT_EQ(bus.Where(), "the kernel's USB: 2 dummy UDCs");
  EXPECT_FALSE(IsFolder(strGadgets + "/" + strLeft));
  EXPECT_TRUE(IsFolder(strGadgets + "/" + strLive)) << "a live run's gadget is its own";
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0], "removed the gadget " + strLeft + " that the ended run " + std::to_string(nEnded) + " left");
  EXPECT_TRUE(errors.empty());
  kill(sim.Pid(), SIGTERM);
  sim.Wait(10000);
}

}  // namespace
