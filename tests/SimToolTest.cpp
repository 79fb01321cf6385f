// The kt7r-sim program itself: its link, its upgrades through that link, its
// output, exit status and end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/SimTestHost.h"

extern char** environ;

namespace {
using Bytes = std::vector<uint8_t>;
using H = CSimTestHost;
using CClock = std::chrono::steady_clock;

// kt7r-sim run with its standard output and error caught.
class CToolProcess {
 public:
  ~CToolProcess() {
    if (m_nPid > 0) {
      kill(m_nPid, SIGKILL);
      waitpid(m_nPid, nullptr, 0);
    }
    for (int nFd : {m_nOutFd, m_nErrFd}) {
      if (nFd >= 0) close(nFd);
    }
  }

  bool Start(const std::vector<std::string>& args) {
    int aOut[2];
    int aErr[2];
    if (pipe2(aOut, O_CLOEXEC) != 0 || pipe2(aErr, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aOut[1], 1);
    posix_spawn_file_actions_adddup2(&actions, aErr[1], 2);
    std::vector<std::string> all = {KT7R_SIM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& str : all) argv.push_back(str.data());
    argv.push_back(nullptr);
    int r = posix_spawn(&m_nPid, KT7R_SIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(aOut[1]);
    close(aErr[1]);
    m_nOutFd = aOut[0];
    m_nErrFd = aErr[0];
    if (r != 0) m_nPid = -1;
    return r == 0;
  }

  // Waits until the standard output holds strText, at most nTimeoutMs.
  bool WaitForOutput(const std::string& strText, int nTimeoutMs) {
    const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (m_strOut.find(strText) == std::string::npos) {
      if (CClock::now() >= tEnd) return false;
      Pump(50);
    }
    return true;
  }

  // The exit status once the program has ended, -1 when it has not within nTimeoutMs.
  int WaitExit(int nTimeoutMs) {
    const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (m_nPid > 0) {
      int nStatus = 0;
      if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
        m_nPid = -1;
        while (Pump(0)) {
        }
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
      }
      if (CClock::now() >= tEnd) return -1;
      Pump(20);
    }
    return -1;
  }

  void Signal(int nSignal) { kill(m_nPid, nSignal); }
  const std::string& Out() const { return m_strOut; }
  const std::string& Err() const { return m_strErr; }

 private:
  // Takes what the pipes hold; false when neither gave anything. A pipe at its
  // end is closed, so that poll sleeps instead of reporting it again and again.
  bool Pump(int nTimeoutMs) {
    pollfd fds[2] = {{m_nOutFd, POLLIN, 0}, {m_nErrFd, POLLIN, 0}};
    if (poll(fds, 2, nTimeoutMs) <= 0) return false;
    bool bAny = false;
    char ab[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& nFd = i == 0 ? m_nOutFd : m_nErrFd;
      ssize_t n = read(nFd, ab, sizeof ab);
      if (n > 0) {
        (i == 0 ? m_strOut : m_strErr).append(ab, static_cast<size_t>(n));
        bAny = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close(nFd);
        nFd = -1;
      }
    }
    return bAny;
  }

  pid_t m_nPid = -1;
  int m_nOutFd = -1;
  int m_nErrFd = -1;
  std::string m_strOut;
  std::string m_strErr;
};

::testing::AssertionResult Exchange(H& host, const Bytes& abWrite, const Bytes& abExpected) {
  if (!host.Write(abWrite)) return ::testing::AssertionFailure() << "the write failed";
  Bytes ab = host.Read(abExpected.size(), 2000);
  if (ab == abExpected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "came [" << SimTestHex(ab) << "], expected [" << SimTestHex(abExpected)
                                       << "]";
}

// True once the line shows the terminal's hang-up, within nTimeoutMs.
bool SeesHangUp(H& host, int nTimeoutMs) {
  pollfd fd{host.Fd(), POLLIN, 0};
  return poll(&fd, 1, nTimeoutMs) > 0 && (fd.revents & (POLLHUP | POLLERR));
}

class SimToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char szDir[] = "/tmp/kt7r-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_strDir = szDir;
    m_strLink = m_strDir + "/ttyKT7R";
    m_strOut = m_strDir + "/firmware.bin";
  }
  void TearDown() override {
    for (const std::string& str : {m_strLink, m_strOut}) unlink(str.c_str());
    rmdir(m_strDir.c_str());
  }
  bool LinkExists() const {
    struct stat st {};
    return lstat(m_strLink.c_str(), &st) == 0;
  }
  std::string Ready() const { return "kt7r-sim: ready on " + m_strLink + "\n"; }

  std::string m_strDir;
  std::string m_strLink;
  std::string m_strOut;
};

TEST_F(SimToolTest, UpgradesThroughItsLinkAndWritesTheFirmware) {
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "1", "--out", m_strOut}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  H host;
  ASSERT_TRUE(host.Open(m_strLink));
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(4, 17), H::TerminalHeaderReply(4, 0)));
  ASSERT_TRUE(Exchange(host, H::DataBlock(0, H::TimeStampRecord("20240301123456")), H::TerminalBlockAck(4, 0)));
  ASSERT_TRUE(Exchange(host, {}, H::TerminalHeaderFrame(4, 1)));
  ASSERT_TRUE(Exchange(host, H::HeaderReply(4, 0), H::DataBlock(0, {0})));
  ASSERT_TRUE(host.Write(H::BlockAck(4, 0)));
  const Bytes abFirmware = SimTestPattern(3000);
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 3000), H::TerminalHeaderReply(12, 0)));
  for (uint32_t i = 0; i < 3; ++i) {
    const Bytes abChunk(abFirmware.begin() + i * 1024, abFirmware.begin() + std::min<size_t>(3000, (i + 1) * 1024));
    ASSERT_TRUE(Exchange(host, H::DataBlock(i, abChunk), H::TerminalBlockAck(12, 0)));
  }
  EXPECT_EQ(tool.WaitExit(3000), 0) << tool.Err();
  uint32_t nSum = 0;
  for (uint8_t b : abFirmware) nSum += b;
  char szSummary[160];
  std::snprintf(szSummary, sizeof szSummary,
                "kt7r-sim: upgrade 1: blocks 4, resends 0, time stamp 20240301123456, firmware 3000 of 3000 bytes, "
                "checksum 0x%08X, firmware received whole\n",
                nSum);
  EXPECT_NE(tool.Out().find(szSummary), std::string::npos) << tool.Out();
  EXPECT_EQ(tool.Err(), "");
  std::ifstream file(m_strOut, std::ios::binary);
  const Bytes abWritten((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(abWritten, abFirmware);
  EXPECT_FALSE(LinkExists());
}

TEST_F(SimToolTest, HostDeviationIsPrintedAndFailsTheExitStatus) {
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "1"}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  H host;
  ASSERT_TRUE(host.Open(m_strLink));
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 0), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(host, H::DataBlock(1, {}), H::TerminalBlockAck(12, 1)));
  ASSERT_TRUE(Exchange(host, H::DataBlock(0, {}), H::TerminalBlockAck(12, 0)));
  EXPECT_EQ(tool.WaitExit(3000), 1);
  EXPECT_NE(tool.Err().find("kt7r-sim: upgrade 1: HOST DEVIATION: firmware block 0 carries block index 1\n"),
            std::string::npos)
      << tool.Err();
  EXPECT_FALSE(LinkExists());
}

TEST_F(SimToolTest, TerminationSignalEndsItAndRemovesTheLink) {
  for (int nSignal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(nSignal);
    CToolProcess tool;
    ASSERT_TRUE(tool.Start({"--link", m_strLink}));
    ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
    ASSERT_TRUE(LinkExists());
    tool.Signal(nSignal);
    EXPECT_EQ(tool.WaitExit(2000), 0) << tool.Err();
    EXPECT_FALSE(LinkExists());
  }
}

TEST_F(SimToolTest, HangUpClosesTheLineAndLinksANewOne) {
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "2", "--hang-up-after", "0"}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    H host;
    ASSERT_TRUE(host.Open(m_strLink));
    ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 0), H::TerminalHeaderReply(12, 0)));
    ASSERT_TRUE(host.Write(H::DataBlock(0, {})));
    EXPECT_TRUE(SeesHangUp(host, 2000));
    if (i == 0) {
      ASSERT_TRUE(tool.WaitForOutput("kt7r-sim: hung up\n" + Ready(), 2000)) << tool.Out();
    }
  }
  EXPECT_EQ(tool.WaitExit(3000), 0) << tool.Err();
  EXPECT_FALSE(LinkExists());
}

TEST_F(SimToolTest, RefusesToReplaceAnythingButASymbolicLink) {
  { std::ofstream(m_strLink) << "keep"; }
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink}));
  EXPECT_EQ(tool.WaitExit(3000), 2);
  std::ifstream file(m_strLink);
  std::string strContent((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(strContent, "keep");
}
// --expect: each firmware stored is compared with the file. The host here
// sends blocks with sound checksums whose payload is not the file's, as a block
// whose bit errors cancelled out in its checksum arrives.
struct CExpectCase {
  const char* pszName;
  size_t nSentLength;
  std::vector<std::pair<size_t, int>> changes;  // offset, amount added to the byte there
  std::string strVerdict;
  int nExitStatus;
};

void PrintTo(const CExpectCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SimToolExpect : public SimToolTest, public testing::WithParamInterface<CExpectCase> {};

TEST_P(SimToolExpect, ComparesTheStoredFirmwareWithTheFile) {
  const Bytes abFirmware = SimTestPattern(3000);
  const std::string strExpect = m_strDir + "/expected.bin";
  {
    std::ofstream file(strExpect, std::ios::binary);
    file.write(reinterpret_cast<const char*>(abFirmware.data()), static_cast<std::streamsize>(abFirmware.size()));
  }
  Bytes abSent = SimTestPattern(GetParam().nSentLength);
  for (const auto& [nOffset, nAdd] : GetParam().changes) abSent[nOffset] = static_cast<uint8_t>(abSent[nOffset] + nAdd);
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "1", "--out", m_strOut, "--expect", strExpect}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  H host;
  ASSERT_TRUE(host.Open(m_strLink));
  const uint32_t nLength = static_cast<uint32_t>(abSent.size());
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, nLength), H::TerminalHeaderReply(12, 0)));
  for (uint32_t i = 0; i * 1024 < nLength; ++i) {
    const Bytes abChunk(abSent.begin() + i * 1024, abSent.begin() + std::min<size_t>(nLength, (i + 1) * 1024));
    ASSERT_TRUE(Exchange(host, H::DataBlock(i, abChunk), H::TerminalBlockAck(12, 0)));
  }
  EXPECT_EQ(tool.WaitExit(3000), GetParam().nExitStatus) << tool.Err();
  EXPECT_NE(tool.Out().find(", firmware received whole, " + GetParam().strVerdict + "\n"), std::string::npos)
      << tool.Out();
  const bool bDamaged = GetParam().nExitStatus != 0;
  EXPECT_NE(tool.Out().find(std::string("kt7r-sim: 1 upgrade(s), 1 firmware received whole, ") +
                            (bDamaged ? "1" : "0") + " of them DAMAGED\n"),
            std::string::npos)
      << tool.Out();
  EXPECT_EQ(tool.Err(), "");
  unlink(strExpect.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimToolExpect,
    testing::Values(CExpectCase{"AsSent", 3000, {}, "firmware as expected", 0},
                    // The same 16-bit sum: one byte one more, another one less.
                    CExpectCase{"ErrorsThatCancelInTheSum",
                                3000,
                                {{1500, 1}, {1900, -1}},
                                "firmware DAMAGED: 2 bytes differ, the first at offset 1500",
                                1},
                    CExpectCase{"OtherLength", 3001, {{7, 4}},
                                "firmware DAMAGED: 3001 bytes, not 3000; 1 byte differs, the first at offset 7", 1}),
    [](const testing::TestParamInfo<CExpectCase>& info) { return info.param.pszName; });

// A bit error rate of 1 inverts every byte both ways: the terminal refuses the
// header it cannot read, and its refusal reaches the host inverted too.
TEST_F(SimToolTest, NoisyLineDamagesBothDirectionsAndSaysHow) {
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "1", "--idle-ms", "100", "--bit-error-rate", "1"}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  H host;
  ASSERT_TRUE(host.Open(m_strLink));
  Bytes abRefusal = H::TerminalHeaderReply(0, 1);
  for (uint8_t& b : abRefusal) b = static_cast<uint8_t>(~b);
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 3000), abRefusal));
  // The broken header is the line's doing as much as the host's: counted, not failed.
  EXPECT_EQ(tool.WaitExit(3000), 0) << tool.Err();
  EXPECT_NE(tool.Out().find(", 1 deviation(s) on the noisy line\nkt7r-sim: upgrade 1: noise to the terminal: "
                            "104 bit flips, 0 drops, 0 inserts in 13 bytes; to the host: "
                            "64 bit flips, 0 drops, 0 inserts in 8 bytes\n"),
            std::string::npos)
      << tool.Out();
  EXPECT_EQ(tool.Err(), "");
}

TEST_F(SimToolTest, NoiseAndExpectOptionsRefuseWrongValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bit-error-rate", "2"}, {"--drop-rate", "-0.1"}, {"--insert-rate", "nan"}, {"--bit-error-rate", "1e-4x"},
      {"--seed", "x"},           {"--expect", m_strDir + "/missing.bin"}};
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    CToolProcess tool;
    ASSERT_TRUE(tool.Start({"--link", m_strLink, args[0], args[1]}));
    EXPECT_EQ(tool.WaitExit(3000), 2);
    EXPECT_NE(tool.Err().find(args[0] == "--expect" ? "cannot read" : "has a wrong value"), std::string::npos)
        << tool.Err();
    EXPECT_FALSE(LinkExists());
  }
}
}  // namespace
