// The station's log rotated by Debian's own logrotate, forced, while a real
// station upgrades terminals on the simulated bus and a follower pages
// /api/records by id as a plant's system does: every upgrade reaches the
// follower once, ids only increase, and every record is in one of the files.
// Once by renaming and creating the log, once by copying and truncating it.
// Also the shipped configuration as logrotate reads it.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/HttpClient.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

using nlohmann::json;

constexpr int EVENT_WAIT_MS = 30000;
constexpr int POLL_MS = 20;
const std::string LOGROTATE = "/usr/sbin/logrotate";

size_t Occurrences(const std::string& strText, const std::string& strPart) {
  size_t nCount = 0;
  for (size_t n = 0; (n = strText.find(strPart, n)) != std::string::npos; n += strPart.size()) ++nCount;
  return nCount;
}

std::vector<json> LinesOf(const std::string& strPath) {
  std::vector<json> lines;
  std::ifstream file(strPath);
  for (std::string strLine; std::getline(file, strLine);) {
    lines.push_back(json::parse(strLine, nullptr, false));
    EXPECT_TRUE(lines.back().is_object()) << strPath << ": " << strLine;
  }
  return lines;
}

// A plant's system: pages on from the last id it has, a few at a time.
class CFollower {
 public:
  explicit CFollower(uint16_t nPort) : m_nPort(nPort) {}
  // Reads every page there is now.
  void Follow() {
    for (bool bMore = true; bMore;) {
      const CHttpReply reply =
          HttpExchange(m_nPort, HttpRequest("/api/records?limit=3&after=" + std::to_string(m_nAfter)));
      ASSERT_EQ(reply.m_nStatus, 200) << reply.m_strBody;
      const json page = json::parse(reply.m_strBody);
      ASSERT_EQ(page["source"], "log");
      ASSERT_EQ(page["missed"], false) << page.dump();
      for (const json& record : page["records"]) {
        ASSERT_EQ(record["id"], m_nAfter + 1) << "ids follow each other: " << record.dump();
        m_nAfter = record["id"];
        if (!record.contains("event")) ++m_upgrades[record["port"]["serial"].get<std::string>()];
      }
      ASSERT_EQ(page["next_after"], m_nAfter);
      bMore = page["more"];
    }
  }
  // Follows until nCount upgrades have come, bounded.
  bool FollowUntil(size_t nCount) {
    for (int nWaited = 0; nWaited < EVENT_WAIT_MS; nWaited += POLL_MS) {
      Follow();
      if (testing::Test::HasFatalFailure()) return false;
      if (Upgrades() >= nCount) return true;
      usleep(POLL_MS * 1000);
    }
    return false;
  }
  size_t Upgrades() const {
    size_t nCount = 0;
    for (const auto& [strSerial, nTimes] : m_upgrades) nCount += nTimes;
    return nCount;
  }
  const std::map<std::string, int>& UpgradesBySerial() const { return m_upgrades; }
  uint64_t LastId() const { return m_nAfter; }

 private:
  const uint16_t m_nPort;
  uint64_t m_nAfter = 0;
  std::map<std::string, int> m_upgrades;
};

struct CRotation {
  const char* m_pszName;
  const char* m_pszDirective;
  const char* m_pszNotice;  // what standard error says of each rotation
  bool m_bWhileUnderWay;    // also rotated while an upgrade is under way
};

void PrintTo(const CRotation& rotation, std::ostream* pOut) { *pOut << rotation.m_pszName; }

class LogRotate : public testing::TestWithParam<CRotation> {
 protected:
  // logrotate, forced, with a state file and the test's configuration.
  void Rotate() {
    CProcessSpec spec;
    spec.m_strBinary = LOGROTATE;
    spec.m_arguments = {"-f", "-s", m_folder.PathOf("logrotate.state"), m_strConfig};
    const CProcessResult result = RunProcess(spec);
    ASSERT_EQ(result.m_nExitStatus, 0) << result.Describe();
    ASSERT_EQ(result.m_strStderr, "");
    ++m_nRotations;
  }

  CTempFolder m_folder;
  std::string m_strConfig;
  int m_nRotations = 0;
};

TEST_P(LogRotate, EveryUpgradeReachesTheFollowerOnceAndEveryRecordIsInAFile) {
  constexpr int ROUNDS = 3;
  const CRotation& rotation = GetParam();
  m_folder.WriteFile("fw.bin", std::vector<uint8_t>(3000, 0x5A));
  const std::string strLog = m_folder.PathOf("station.log");
  m_strConfig = m_folder.WriteFile("rotate.conf", strLog + " {\n    rotate 20\n    missingok\n    notifempty\n    " +
                                                      rotation.m_pszDirective + "\n}\n");

  CProcessSpec simSpec;
  simSpec.m_strBinary = KT7R_SIM_BINARY;
  simSpec.m_arguments = {"--usb-bus", m_folder.PathOf("bus"), "--out", m_folder.MakeFolder("received"), "--usb", "S"};
  simSpec.m_bCloseStdin = false;
  CChildProcess sim;
  std::string strError;
  ASSERT_TRUE(sim.Start(simSpec, &strError)) << strError;
  ASSERT_TRUE(sim.WaitForStdout("kt7r-sim: ready on " + m_folder.PathOf("bus") + "\n", 10000)) << sim.Stderr();

  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"--watch", "--serve", "127.0.0.1:0", "--log", strLog, "fw.bin", "-USB"};
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_environment = {"KT7R_SIM_BUS=" + m_folder.PathOf("bus"), std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR};
  spec.m_bCloseStdin = false;
  CChildProcess station;
  ASSERT_TRUE(station.Start(spec, &strError)) << strError;
  const std::string strPage = "brimload: station page: http://127.0.0.1:";
  ASSERT_TRUE(station.WaitForStderr(strPage, EVENT_WAIT_MS)) << station.Stderr();
  ASSERT_TRUE(station.WaitForStderr("/\n", EVENT_WAIT_MS)) << station.Stderr();
  const std::string strStderr = station.Stderr();
  CFollower follower(static_cast<uint16_t>(std::stoi(strStderr.substr(strStderr.find(strPage) + strPage.size()))));
  ASSERT_TRUE(follower.FollowUntil(1)) << station.Stderr();

  // Each round: rotated, then two terminals plugged in; the follower reads
  // them before the next rotation (a copy-and-truncate also while idle: a
  // line written between its copy and its truncation would be lost).
  std::vector<std::string> serials = {"S"};
  for (int nRound = 0; nRound < ROUNDS; ++nRound) {
    const bool bUnderWay = rotation.m_bWhileUnderWay && nRound == 1;
    if (!bUnderWay) {
      ASSERT_NO_FATAL_FAILURE(Rotate());
    }
    for (const char cTerminal : {'a', 'b'}) {
      serials.push_back("R" + std::to_string(nRound) + cTerminal);
      sim.SendStdin("plug " + serials.back() + "\n");
    }
    if (bUnderWay) {
      ASSERT_TRUE(station.WaitForStdout("Started: KT-7R-R1b\n", EVENT_WAIT_MS)) << station.Stdout();
      ASSERT_NO_FATAL_FAILURE(Rotate());
    }
    ASSERT_TRUE(follower.FollowUntil(serials.size())) << station.Stdout() << station.Stderr();
  }
  kill(station.Pid(), SIGINT);
  const CProcessResult run = station.Wait(EVENT_WAIT_MS);
  EXPECT_EQ(run.m_nExitStatus, 0) << run.Describe();
  kill(sim.Pid(), SIGTERM);
  EXPECT_EQ(sim.Wait(10000).m_nExitStatus, 0);

  // Every upgrade once at the follower, and the rotations said, once each.
  EXPECT_EQ(follower.UpgradesBySerial().size(), serials.size());
  for (const std::string& strSerial : serials) EXPECT_EQ(follower.UpgradesBySerial().at(strSerial), 1) << strSerial;
  EXPECT_EQ(Occurrences(run.m_strStderr, "brimload: the log " + strLog + rotation.m_pszNotice),
            static_cast<size_t>(m_nRotations))
      << run.m_strStderr;
  // Every id in one file, once, in the order of the files: the oldest first.
  std::vector<json> lines;
  for (int nFile = m_nRotations; nFile >= 0; --nFile) {
    const std::string strFile = nFile == 0 ? strLog : strLog + "." + std::to_string(nFile);
    if (!m_folder.Exists(strFile.substr(m_folder.Path().size() + 1))) continue;
    for (json& line : LinesOf(strFile)) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), follower.LastId() + 1) << "the follower's records and the station's end";
  for (size_t n = 0; n < lines.size(); ++n) EXPECT_EQ(lines[n]["id"], n + 1) << lines[n].dump();
  EXPECT_EQ(lines.front()["event"], "station_start");
  EXPECT_EQ(lines.back()["event"], "station_end");
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, LogRotate,
    testing::Values(CRotation{"RenameAndCreate", "create 0640", " was rotated: writing to the new ", true},
                    CRotation{"CopyTruncate", "copytruncate", " was rotated (truncated): writing on from its start", false}),
    [](const testing::TestParamInfo<CRotation>& info) { return std::string(info.param.m_pszName); });

// The configuration the package installs, read by logrotate as it is, its
// paths included. Where the service's user is not there (a machine without
// the package), the user and group it names are this process's own, which
// logrotate can look up.
TEST(LogRotateConfig, TheShippedFileIsReadWithoutAWord) {
  std::ifstream file(BRIMLOAD_LOGROTATE_FILE);
  std::stringstream text;
  text << file.rdbuf();
  std::string strConfig = text.str();
  ASSERT_NE(strConfig.find("/var/log/brimload/station.log {"), std::string::npos) << strConfig;
  if (getpwnam("brimload") == nullptr || getgrnam("brimload") == nullptr) {
    const std::string strOwn = std::string(" ") + getpwuid(getuid())->pw_name + " " + getgrgid(getgid())->gr_name;
    for (size_t nAt; (nAt = strConfig.find(" brimload brimload")) != std::string::npos;)
      strConfig.replace(nAt, 18, strOwn);
  }
  CTempFolder folder;
  CProcessSpec spec;
  spec.m_strBinary = LOGROTATE;
  spec.m_arguments = {"-d", "-s", folder.PathOf("logrotate.state"), folder.WriteFile("brimload-station", strConfig)};
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  // Debug mode's one warning is that it does nothing.
  std::istringstream lines(result.m_strStdout + result.m_strStderr);
  for (std::string strLine; std::getline(lines, strLine);) {
    if (strLine.rfind("warning: logrotate in debug mode does nothing", 0) == 0) continue;
    EXPECT_EQ(strLine.find("error"), std::string::npos) << strLine;
    EXPECT_EQ(strLine.find("warning"), std::string::npos) << strLine;
  }
  EXPECT_NE(result.m_strStderr.find("rotating pattern: /var/log/brimload/station.log"), std::string::npos)
      << result.Describe();
}

}  // namespace
