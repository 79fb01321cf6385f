// The reasons and briefs a failed upgrade or an unopened terminal is given:
// each failure, played by a scripted terminal on the simulated USB bus, gets
// its cause and what to do in one line, and a brief for a board row.

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/screen/RunReport.h"
#include "link/TerminalLink.h"
#include "platform/DeviceAccess.h"
#include "platform/posix/UdevRule.h"
#include "protocol/Frames.h"
#include "sim/SimHidBus.h"
#include "support/FrameBuilders.h"
#include "support/TempFolder.h"
#include "support/SimUsbDevices.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char PATH[] = "/dev/hidraw1";
constexpr uint32_t FIRMWARE_SIZE = 2048;  // two blocks
constexpr uint32_t BLOCK_FRAME_SIZE = BLOCK_PAYLOAD_MAX + DATA_BLOCK_OVERHEAD;
// The host's answer time-out here: the silences cost little.
constexpr uint32_t HOST_READ_TIMEOUT_MS = 100;
// A console row; a reason is to take at most two.
constexpr size_t CONSOLE_WIDTH = 80;

// The terminal's side of the simulated device, as a test plays it.
class CScriptedTerminal {
 public:
  CScriptedTerminal(CSimHidBus& bus, std::shared_ptr<CHidSimChannel> pChannel)
      : m_bus(bus), m_pChannel(std::move(pChannel)) {}

  // The next nCount bytes the host wrote; fewer when none come within 2 s.
  std::vector<uint8_t> Read(size_t nCount) {
    std::vector<uint8_t> bytes(nCount);
    size_t nRead = 0;
    const auto tEnd = steady_clock::now() + milliseconds(2000);
    while (nRead < nCount && steady_clock::now() < tEnd) {
      const ssize_t n = m_pChannel->Read(bytes.data() + nRead, nCount - nRead, 100);
      if (n < 0) break;
      nRead += static_cast<size_t>(n);
    }
    bytes.resize(nRead);
    return bytes;
  }
  bool ReadHeader() { return Read(HEADER_FRAME_SIZE).size() == HEADER_FRAME_SIZE; }
  bool ReadBlock() { return Read(BLOCK_FRAME_SIZE).size() == BLOCK_FRAME_SIZE; }
  void Write(const std::vector<uint8_t>& bytes) { m_pChannel->Write(bytes.data(), bytes.size()); }
  void Unplug() { m_bus.Unplug(PATH); }

 private:
  CSimHidBus& m_bus;
  std::shared_ptr<CHidSimChannel> m_pChannel;
};

struct CFailureCase {
  const char* pszName;
  std::function<void(CScriptedTerminal&)> fnPlay;
  // Parts the reason holds: what happened, with its numbers, and what to do.
  std::vector<std::string> parts;
  std::string strBrief;
};

void PrintTo(const CFailureCase& c, std::ostream* pOut) { *pOut << c.pszName; }

// The header accepted, then every send of block 0 answered with these bytes
// (nothing: silence) until the host gives up.
std::function<void(CScriptedTerminal&)> AnswerBlockZeroWith(std::vector<uint8_t> answer) {
  return [answer](CScriptedTerminal& terminal) {
    if (!terminal.ReadHeader()) return;
    terminal.Write(TerminalHeaderReply(CMD_FIRMWARE, 0));
    while (terminal.ReadBlock()) {
      if (!answer.empty()) terminal.Write(answer);
    }
  };
}

std::vector<uint8_t> MalformedAck() {
  std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  ack.back() ^= 0x40;
  return ack;
}

// The marks of the blocks are of no concern here.
class CQuietObserver : public CTransferObserver {
 public:
  void OnTransferStart(int, uint32_t) override {}
  void OnBlockWritten(bool) override {}
  void OnBlockAccepted(uint32_t) override {}
};

class RunReportFailure : public testing::TestWithParam<CFailureCase> {};

TEST_P(RunReportFailure, ReasonSaysTheCauseAndWhatToDoAndTheBriefNamesIt) {
  CSimHidBus bus;
  std::shared_ptr<CHidSimChannel> pChannel = bus.PlugIn(TerminalSpec(PATH, L"KT-7R", L"1"));
  ASSERT_TRUE(pChannel);
  CTerminalLink link(bus);
  ASSERT_EQ(link.EnumerateTerminals(), 1);
  ASSERT_EQ(link.Open(PORT_USB, 1), 0);
  link.SetReadTimeout(HOST_READ_TIMEOUT_MS);
  CQuietObserver quiet;
  link.Protocol().SetObserver(&quiet);
  CScriptedTerminal terminal(bus, pChannel);
  std::thread player([&] { GetParam().fnPlay(terminal); });

  const std::vector<uint8_t> firmware(FIRMWARE_SIZE, 0x5A);
  const int nResult = link.DownloadData(firmware.data(), FIRMWARE_SIZE);
  link.Close();
  link.Protocol().SetObserver(nullptr);
  pChannel->Stop();
  player.join();
  ASSERT_NE(nResult, 0);

  const std::string strReason = UpgradeFailureReason(link, nResult);
  for (const std::string& strPart : GetParam().parts)
    EXPECT_NE(strReason.find(strPart), std::string::npos) << strPart << " in: " << strReason;
  // One line, short enough to read: two console rows with the program's name.
  EXPECT_EQ(strReason.find('\n'), std::string::npos) << strReason;
  EXPECT_LE(("brimload: " + strReason).size(), 2 * CONSOLE_WIDTH) << strReason;
  EXPECT_EQ(UpgradeFailureBrief(link, nResult), GetParam().strBrief);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RunReportFailure,
    testing::Values(
        CFailureCase{"RefusedHeader",
                     [](CScriptedTerminal& terminal) {
                       if (terminal.ReadHeader()) terminal.Write(TerminalHeaderReply(0, 1));
                     },
                     {"the terminal refused the firmware (status 0, result 1)", "not a KT-7R firmware",
                      "check the file"},
                     "refused the firmware"},
        CFailureCase{"FailingHeaderResult",
                     [](CScriptedTerminal& terminal) {
                       if (terminal.ReadHeader()) terminal.Write(TerminalHeaderReply(CMD_FIRMWARE, 2));
                     },
                     {"the terminal refused the firmware (status 12, result 2)", "too large", "check the file"},
                     "refused the firmware"},
        CFailureCase{"SilentHeader", [](CScriptedTerminal& terminal) { terminal.ReadHeader(); },
                     {"the terminal did not answer the firmware header within 3 s", "switched on", "replug it"},
                     "not answering"},
        CFailureCase{"MalformedHeaderReply",
                     [](CScriptedTerminal& terminal) {
                       std::vector<uint8_t> reply = TerminalHeaderReply(CMD_FIRMWARE, 0);
                       reply.back() ^= 0x40;
                       if (terminal.ReadHeader()) terminal.Write(reply);
                     },
                     {"the terminal's answer to the firmware header was malformed", "replug"},
                     "malformed answer"},
        CFailureCase{"FatalBlockStatus", AnswerBlockZeroWith(TerminalBlockAck(CMD_FIRMWARE, 2)),
                     {"the terminal ended the transfer at block 0 with status 2", "did not take", "check the file"},
                     "ended the transfer"},
        CFailureCase{"SilentBlock", AnswerBlockZeroWith({}),
                     {"block 0 was not accepted after five tries: no answer within 3 s", "switched on", "retry"},
                     "stopped answering"},
        CFailureCase{"BlockAskedForAgain", AnswerBlockZeroWith(TerminalBlockAck(CMD_FIRMWARE, 1)),
                     {"block 0 was not accepted: the terminal kept answering status 1", "damaged",
                      "check the cable"},
                     "blocks not accepted"},
        CFailureCase{"MalformedBlockAnswers", AnswerBlockZeroWith(MalformedAck()),
                     {"block 0 was not accepted: its answers kept coming malformed", "check the cable"},
                     "malformed answers"},
        CFailureCase{"UnpluggedMidTransfer",
                     [](CScriptedTerminal& terminal) {
                       if (!terminal.ReadHeader()) return;
                       terminal.Write(TerminalHeaderReply(CMD_FIRMWARE, 0));
                       if (terminal.ReadBlock()) terminal.Unplug();
                     },
                     {"the USB terminal was unplugged during the transfer", "plug it in again"},
                     "unplugged"}),
    [](const testing::TestParamInfo<CFailureCase>& info) { return info.param.pszName; });

// An unopened terminal's brief follows the cause; a refused claim is another run's.
TEST(RunReport, OpenFailureBriefs) {
  struct CCase {
    int nError;
    bool bClaim;
    const char* pszBrief;
  };
  for (const CCase& c : {CCase{EACCES, false, "no permission"}, CCase{EPERM, true, "no permission"},
                         CCase{EBUSY, false, "in use"}, CCase{EBUSY, true, "in use by another run"},
                         CCase{EMFILE, false, "cannot be opened"}, CCase{ENOENT, true, "cannot be opened"},
                         CCase{EIO, false, "cannot be opened, check port and cable"},
                         CCase{ENXIO, true, "cannot be opened, check port and cable"}}) {
    SCOPED_TRACE(std::to_string(c.nError) + (c.bClaim ? " claim" : " open"));
    const CDeviceOpenError error{c.nError, std::strerror(c.nError)};
    EXPECT_EQ(DeviceOpenBrief(error, c.bClaim), c.pszBrief);
    if (!c.bClaim) {
      EXPECT_EQ(UnopenedTerminalBrief({PATH, error, DescribeDeviceOpenError(PATH, error)}), c.pszBrief);
    }
    // A fault of the device, its port or its cable is not tried again until it is replugged: the reason says what to do.
    const std::string strReason = UnopenedTerminalReason({PATH, error, DescribeDeviceOpenError(PATH, error)});
    EXPECT_EQ(strReason.find(": check the port and the cable, then replug the terminal") != std::string::npos,
              c.nError == EIO || c.nError == ENXIO)
        << strReason;
  }
}

// A claim refused for being held is another brimload's; an open refused for
// being busy is another program's; other causes read the same both ways.
TEST(RunReport, HeldTerminalIsInUseByAnotherRun) {
  const CDeviceOpenError busy{EBUSY, std::strerror(EBUSY)};
  EXPECT_EQ(DescribeDeviceHoldError(PATH, busy), "in use by another run (another brimload is upgrading it)");
  EXPECT_EQ(DescribeDeviceOpenError(PATH, busy), "in use by another program");
  for (int nError : {EACCES, EMFILE, ENOENT}) {
    const CDeviceOpenError error{nError, std::strerror(nError)};
    EXPECT_EQ(DescribeDeviceHoldError(PATH, error), DescribeDeviceOpenError(PATH, error)) << nError;
  }
}

// The want of permission: the line names the cause that holds (a device
// policy when the node itself allows access, else the node's group and mode
// and the rule) and what to do, in two console rows for a typical device.
TEST(RunReport, PermissionLineNamesTheCauseAndFitsTwoRows) {
  const std::string strDevice = "/dev/hidraw12";
  const CDeviceOpenError denied{EACCES, std::strerror(EACCES)};
  const CNodeAccess unknown;
  const CNodeAccess root{true, false, true, "root", 0600};
  const CNodeAccess stationGroup{true, false, true, "brimload", 0660};
  const CNodeAccess noStationHere{true, false, false, "root", 0600};
  const CNodeAccess allowing{true, true, true, "brimload", 0660};
  const std::string strPackaged = "/usr/lib/udev/rules.d/70-kt7r.rules";
  struct CCase {
    const char* pszName;
    CNodeAccess node;
    std::string strInstalled;
    std::string strSource;
    std::vector<std::string> parts;
    std::vector<std::string> absent;
  };
  const CCase cases[] = {
      {"installed, node not found", unknown, strPackaged, "", {"replug", "70-kt7r.rules", "seat"}, {"node"}},
      {"installed under /usr/local", unknown, "/usr/local/lib/udev/rules.d/70-kt7r.rules",
       "packaging/70-kt7r.rules", {"replug", "70-kt7r.rules", "seat"}, {"sudo"}},
      {"installed, node of the station's group", stationGroup, strPackaged, "",
       {"replug", "seat and group brimload"}, {"not applied"}},
      {"installed, the rule not applied", root, strPackaged, "",
       {"the rule 70-kt7r.rules has not applied (group root, mode 0600): replug it"}, {"seat"}},
      {"installed, no station group here", noStationHere, strPackaged, "", {"replug", "seat"},
       {"not applied", "group brimload"}},
      {"the node allows it: a device policy", allowing, strPackaged, "",
       {"device policy", "DeviceAllow="}, {"replug", "seat"}},
      {"in the source tree", root, "", "packaging/70-kt7r.rules",
       {"sudo cp packaging/70-kt7r.rules /etc/udev/rules.d/", "replug"}, {}},
      {"nowhere", unknown, "", "", {"install the udev rule /usr/lib/udev/rules.d/70-kt7r.rules", "replug"}, {}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.pszName);
    const std::string strReason = "permission denied: " + UdevPermissionAdvice(c.node, c.strInstalled, c.strSource);
    for (const std::string& strPart : c.parts)
      EXPECT_NE(strReason.find(strPart), std::string::npos) << strPart << " in: " << strReason;
    for (const std::string& strPart : c.absent)
      EXPECT_EQ(strReason.find(strPart), std::string::npos) << strPart << " in: " << strReason;
    const std::string strLine = "brimload: " + UnopenedTerminalReason({strDevice, denied, strReason});
    EXPECT_LE(strLine.size(), 2 * CONSOLE_WIDTH) << strLine;
  }
}

// The node as this process sees it: its group and mode, and access as the
// effective ids have it (a file of ours with no rights is refused unless we
// are root, whom the mode does not stop).
TEST(RunReport, NodeAccessReadsTheNodesGroupModeAndRights) {
  CTempFolder folder;
  const std::string strNode = folder.PathOf("hidraw0");
  folder.WriteFile("hidraw0", std::string());
  ASSERT_EQ(chmod(strNode.c_str(), 0640), 0);
  CNodeAccess node = ReadNodeAccess(strNode);
  EXPECT_TRUE(node.m_bFound);
  EXPECT_EQ(node.m_nMode, 0640u);
  const group* pGroup = getgrgid(getegid());
  EXPECT_EQ(node.m_strGroup, pGroup != nullptr ? std::string(pGroup->gr_name) : std::to_string(getegid()));
  EXPECT_TRUE(node.m_bAllows);
  ASSERT_EQ(chmod(strNode.c_str(), 0), 0);
  EXPECT_EQ(ReadNodeAccess(strNode).m_bAllows, geteuid() == 0);
  EXPECT_FALSE(ReadNodeAccess(folder.PathOf("none")).m_bFound);
}

// What this machine gives for a device that leads nowhere else and does not
// exist: the caller names it, and the rule's advice follows.
TEST(RunReport, PermissionLineOfAMissingNodeIsTheRulesAdvice) {
  const std::string strDevice = "/dev/hidraw12-none";
  const CDeviceOpenError denied{EACCES, std::strerror(EACCES)};
  // What this machine gives is one of those: a device that leads nowhere else
  // is named by the caller alone.
  const std::string strReason = DescribeDeviceOpenError(strDevice, denied);
  EXPECT_EQ(strReason,
            "permission denied: " + UdevPermissionAdvice(CNodeAccess{}, FindInstalledUdevRule(), FindSourceUdevRule()));
  // A test program lies in the build's tests folder, never where a build of
  // brimload itself lies in the source tree.
  EXPECT_EQ(FindSourceUdevRule(), "");
}

}  // namespace
