// The kt7r-sim program itself: its link, its upgrades through that link, its
// output, exit status and end; and its simulated USB bus, reached through the
// test stand-ins of hidapi and libudev.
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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/HidBus.h"
#include "support/ProcessRunner.h"
#include "support/SimTestHost.h"
#include "support/StandInHost.h"
#include "support/TempFolder.h"

// Runs the simulator binary as a child process and plays the host against it, comparing replies
// byte for byte and then the printed text, the exit status and the files left behind. The serial
// tests start it with CToolProcess on a link in a private temporary folder, wait for the ready
// line, open the link with CSimTestHost and step through the frames with Exchange. The USB tests
// go the same way through the hidapi and libudev calls of CStandInHost, with KT7R_SIM_BUS leading
// those to the bus. The ready line has to be awaited before the first open. The exit status
// expected is 0 for a finished or stopped run, 1 for a host deviation or damaged firmware, and 2
// for a refused start.
extern char** environ;

namespace {
using Bytes = std::vector<uint8_t>;
using H = CSimTestHost;
using CClock = std::chrono::steady_clock;

// kt7r-sim run with its standard output and error caught.
class CToolProcess {
 public:
  // A failed ASSERT leaves the test body early, so the child may still be running here. SIGKILL
  // cannot be caught, so the waitpid after it does not hang, and it leaves no zombie. The guard
  // matters because kill takes -1 as every process the caller may signal.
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
    // O_CLOEXEC keeps the pipes' own descriptors out of the child. The copies that dup2 makes at 1
    // and 2 do not inherit that flag, so they stay open across the exec.
    if (pipe2(aOut, O_CLOEXEC) != 0 || pipe2(aErr, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, aOut[1], 1);
    posix_spawn_file_actions_adddup2(&actions, aErr[1], 2);
    // argv needs writable, null-terminated strings, so the arguments are copied into all. The
    // pointers in argv lead into these strings: all must not change between filling argv and the
    // spawn. The first entry is the program's own path, as argv[0].
    std::vector<std::string> all = {KT7R_SIM_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& str : all) argv.push_back(str.data());
    argv.push_back(nullptr);
    // posix_spawn gives its error as the return value and not in errno, hence the test of r below.
    int r = posix_spawn(&m_nPid, KT7R_SIM_BINARY, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up its write ends; while it held them, the pipes would never reach their
    // end after the child has gone.
    close(aOut[1]);
    close(aErr[1]);
    m_nOutFd = aOut[0];
    m_nErrFd = aErr[0];
    // After a failed spawn the content of m_nPid is unspecified. Setting it to -1 keeps the
    // destructor from killing an unrelated process.
    if (r != 0) m_nPid = -1;
    return r == 0;
  }

  // Waits until the standard output holds strText, at most nTimeoutMs.
  bool WaitForOutput(const std::string& strText, int nTimeoutMs) {
    const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
    // The search covers everything printed since the start, so text that came before the call
    // counts too. To wait for a second occurrence of a line, ask for text that includes something
    // new before it. The text is looked for before the clock, so output already held succeeds even
    // with a timeout of 0.
    while (m_strOut.find(strText) == std::string::npos) {
      if (CClock::now() >= tEnd) return false;
      // Short sleeps bound how far the deadline is overrun, here by about 50 ms. Both pipes are
      // emptied, so a program busy writing errors is not blocked while its output is awaited.
      Pump(50);
    }
    return true;
  }

  // The exit status once the program has ended, -1 when it has not within nTimeoutMs.
  int WaitExit(int nTimeoutMs) {
    const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
    while (m_nPid > 0) {
      int nStatus = 0;
      // With WNOHANG waitpid returns 0 while the child runs. Once it returns the pid the child is
      // reaped and the number may be reused, so m_nPid is cleared at once.
      if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
        m_nPid = -1;
        // What the program wrote just before it ended is still in the pipes. With 10000 bytes
        // waiting in one, three rounds take 4096, 4096 and 1808, and the next finds the end and
        // stops the loop. Out and Err are therefore complete when this method returns a status.
        while (Pump(0)) {
        }
        // Death by a signal is kept apart from a normal exit and from the -1 of a timeout: an
        // unhandled SIGTERM gives 128 + 15 = 143.
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : 128 + WTERMSIG(nStatus);
      }
      if (CClock::now() >= tEnd) return -1;
      // Reading goes on during the wait, because a program that fills a pipe nobody empties would
      // block in its write and never exit.
      Pump(20);
    }
    // Reached when there is no child to wait for: it was never started, or an earlier call has
    // already returned its status.
    return -1;
  }

  void Signal(int nSignal) { kill(m_nPid, nSignal); }
  const std::string& Out() const { return m_strOut; }
  const std::string& Err() const { return m_strErr; }

 private:
  // Takes what the pipes hold; false when neither gave anything. A pipe at its
  // end is closed, so that poll sleeps instead of reporting it again and again.
  bool Pump(int nTimeoutMs) {
    // poll passes over a negative descriptor and clears its revents, so a pipe already closed
    // needs no special case here.
    pollfd fds[2] = {{m_nOutFd, POLLIN, 0}, {m_nErrFd, POLLIN, 0}};
    if (poll(fds, 2, nTimeoutMs) <= 0) return false;
    bool bAny = false;
    char ab[4096];
    for (int i = 0; i < 2; ++i) {
      // POLLHUP has to be accepted as well: once the writer is gone and the pipe is empty, it may
      // be the only event reported, and read then returns the 0 that leads to the close. Since
      // poll has reported the pipe, the read does not block.
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A reference, so that the -1 stored after closing lands in the member and the next call
      // skips this pipe.
      int& nFd = i == 0 ? m_nOutFd : m_nErrFd;
      ssize_t n = read(nFd, ab, sizeof ab);
      if (n > 0) {
        (i == 0 ? m_strOut : m_strErr).append(ab, static_cast<size_t>(n));
        bAny = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // Reached at the end of the pipe or on a lasting error. EAGAIN and EINTR are passing
        // states and leave the pipe open for the next round.
        close(nFd);
        nFd = -1;
      }
    }
    return bAny;
  }

  // Above 0 from a successful Start until WaitExit has reaped the child, otherwise -1.
  pid_t m_nPid = -1;
  int m_nOutFd = -1;
  int m_nErrFd = -1;
  std::string m_strOut;
  std::string m_strErr;
};

::testing::AssertionResult Exchange(H& host, const Bytes& abWrite, const Bytes& abExpected) {
  // An empty abWrite serves for the steps where the terminal speaks first and the host just
  // listens.
  if (!host.Write(abWrite)) return ::testing::AssertionFailure() << "the write failed";
  // Asks for as many bytes as the answer should have. A short answer fails the comparison like a
  // wrong one, and the message shows both in hex.
  Bytes ab = host.Read(abExpected.size(), 2000);
  if (ab == abExpected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "came [" << SimTestHex(ab) << "], expected [" << SimTestHex(abExpected)
                                       << "]";
}

// True once the line shows the terminal's hang-up, within nTimeoutMs.
bool SeesHangUp(H& host, int nTimeoutMs) {
  pollfd fd{host.Fd(), POLLIN, 0};
  // POLLHUP and POLLERR are reported without being asked for. Input that arrives first also wakes
  // poll and gives false, so a call here checks at the same time that the terminal sent no answer
  // before hanging up.
  return poll(&fd, 1, nTimeoutMs) > 0 && (fd.revents & (POLLHUP | POLLERR));
}

// Gives each test its own folder, so that links and firmware files of tests running side by side
// do not meet.
class SimToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to the literal, because mkdtemp writes the chosen name over the X
    // characters.
    char szDir[] = "/tmp/kt7r-sim-test-XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    m_strDir = szDir;
    m_strLink = m_strDir + "/ttyKT7R";
    m_strOut = m_strDir + "/firmware.bin";
  }
  void TearDown() override {
    // Either file may be absent, which unlink merely reports. rmdir removes an empty folder and
    // nothing else, so a test that puts another file here has to delete it itself, as the --expect
    // test does.
    for (const std::string& str : {m_strLink, m_strOut}) unlink(str.c_str());
    rmdir(m_strDir.c_str());
  }
  bool LinkExists() const {
    // lstat looks at the link itself. stat would follow it, and a link left behind to a terminal
    // that no longer exists would pass for a removed one.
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
  // The exchange of type 4 runs both ways before the firmware: the host announces and sends the
  // time stamp record, then the terminal announces and sends a block of its own holding a single
  // 0. The order is fixed, since each step waits for the exact answer to the one before.
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(4, 17), H::TerminalHeaderReply(4, 0)));
  ASSERT_TRUE(Exchange(host, H::DataBlock(0, H::TimeStampRecord("20240301123456")), H::TerminalBlockAck(4, 0)));
  ASSERT_TRUE(Exchange(host, {}, H::TerminalHeaderFrame(4, 1)));
  ASSERT_TRUE(Exchange(host, H::HeaderReply(4, 0), H::DataBlock(0, {0})));
  // A plain Write, as this acknowledgement ends the exchange and no answer is due; the next bytes
  // expected belong to the firmware header.
  ASSERT_TRUE(host.Write(H::BlockAck(4, 0)));
  const Bytes abFirmware = SimTestPattern(3000);
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 3000), H::TerminalHeaderReply(12, 0)));
  for (uint32_t i = 0; i < 3; ++i) {
    // Blocks carry 1024 bytes and the last one the rest: for 3000 bytes the chunks are 0 to 1023,
    // 1024 to 2047 and 2048 to 2999, the last of 952 bytes. Without the min the final range would
    // run past the vector.
    const Bytes abChunk(abFirmware.begin() + i * 1024, abFirmware.begin() + std::min<size_t>(3000, (i + 1) * 1024));
    ASSERT_TRUE(Exchange(host, H::DataBlock(i, abChunk), H::TerminalBlockAck(12, 0)));
  }
  EXPECT_EQ(tool.WaitExit(3000), 0) << tool.Err();
  // The checksum is summed here independently of the tool. At most 3000 * 255 = 765000, it stays
  // far inside 32 bits.
  uint32_t nSum = 0;
  for (uint8_t b : abFirmware) nSum += b;
  char szSummary[160];
  // The 4 blocks are the one with the time stamp and the three of firmware; the block the terminal
  // itself sent is not among them.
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
  // Firmware of length 0 still takes one block, an empty one with index 0, before the upgrade
  // counts as over.
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 0), H::TerminalHeaderReply(12, 0)));
  // Index 1 comes where 0 is due, so the block is refused with result 1. The right block is then
  // accepted and the upgrade completes, which shows that the exit status remembers a deviation the
  // host recovered from.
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
    // Without --count the program has no upgrade to end after, so the signal is what ends it. The
    // second round uses the same link path and so also needs the first to have cleaned up.
    ASSERT_TRUE(tool.Start({"--link", m_strLink}));
    ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
    ASSERT_TRUE(LinkExists());
    tool.Signal(nSignal);
    // A bound that catches a hang, not a timing: under ThreadSanitizer on a
    // loaded machine the signal's delivery alone has taken over 2 s.
    EXPECT_EQ(tool.WaitExit(10000), 0) << tool.Err();
    EXPECT_FALSE(LinkExists());
  }
}

TEST_F(SimToolTest, HangUpClosesTheLineAndLinksANewOne) {
  CToolProcess tool;
  // With 0 the line goes down at the first firmware block, before any acknowledgement. --count 2
  // makes the program offer a second line after the first hang-up, and the second hang-up then
  // ends it with status 0.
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
      // The first ready line is still in the collected output and would match at once. Asking for
      // it directly behind the hang-up line makes the wait cover the new link, so the next round
      // does not open the old one.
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
  // Status 2 marks a refusal to start, apart from the 1 of a failed upgrade. The content is read
  // back because the file must be left untouched, not merely present.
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
  // Not 0 also means that the final tally must count this firmware as damaged.
  int nExitStatus;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CExpectCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const CExpectCase& c, std::ostream* pOut) { *pOut << c.pszName; }

class SimToolExpect : public SimToolTest, public testing::WithParamInterface<CExpectCase> {};

TEST_P(SimToolExpect, ComparesTheStoredFirmwareWithTheFile) {
  const Bytes abFirmware = SimTestPattern(3000);
  const std::string strExpect = m_strDir + "/expected.bin";
  {
    std::ofstream file(strExpect, std::ios::binary);
    file.write(reinterpret_cast<const char*>(abFirmware.data()), static_cast<std::streamsize>(abFirmware.size()));
  }
  // The pattern for 3001 bytes has to begin with the one for 3000: the OtherLength case expects a
  // single differing byte, the one it changes itself.
  Bytes abSent = SimTestPattern(GetParam().nSentLength);
  for (const auto& [nOffset, nAdd] : GetParam().changes) abSent[nOffset] = static_cast<uint8_t>(abSent[nOffset] + nAdd);
  CToolProcess tool;
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "1", "--out", m_strOut, "--expect", strExpect}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  H host;
  ASSERT_TRUE(host.Open(m_strLink));
  const uint32_t nLength = static_cast<uint32_t>(abSent.size());
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, nLength), H::TerminalHeaderReply(12, 0)));
  // The loop follows the length sent, not the length of the file: 3001 bytes give blocks of 1024,
  // 1024 and 953.
  for (uint32_t i = 0; i * 1024 < nLength; ++i) {
    const Bytes abChunk(abSent.begin() + i * 1024, abSent.begin() + std::min<size_t>(nLength, (i + 1) * 1024));
    ASSERT_TRUE(Exchange(host, H::DataBlock(i, abChunk), H::TerminalBlockAck(12, 0)));
  }
  EXPECT_EQ(tool.WaitExit(3000), GetParam().nExitStatus) << tool.Err();
  // The comma before and the line end after pin the verdict to its place, so a longer verdict that
  // merely begins alike does not match.
  EXPECT_NE(tool.Out().find(", firmware received whole, " + GetParam().strVerdict + "\n"), std::string::npos)
      << tool.Out();
  const bool bDamaged = GetParam().nExitStatus != 0;
  EXPECT_NE(tool.Out().find(std::string("kt7r-sim: 1 upgrade(s), 1 firmware received whole, ") +
                            (bDamaged ? "1" : "0") + " of them DAMAGED\n"),
            std::string::npos)
      << tool.Out();
  EXPECT_EQ(tool.Err(), "");
  // Has to go before TearDown, whose rmdir would fail on a folder that still holds it.
  unlink(strExpect.c_str());
}

// In the cancelling case both offsets lie in block 1, which covers 1024 to 2047, so +1 and -1 meet
// in the same checksum; this also needs neither byte to wrap around. In the last case the surplus
// byte at offset 3000 shows as a wrong length and is not counted as a difference. The names become
// parts of test names and so may hold letters, digits and underscores, without duplicates.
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
  // The host sends nothing after the refusal, so the program has to close the upgrade by itself;
  // the short --idle-ms keeps that well within the wait for its exit.
  ASSERT_TRUE(tool.Start({"--link", m_strLink, "--count", "1", "--idle-ms", "100", "--bit-error-rate", "1"}));
  ASSERT_TRUE(tool.WaitForOutput(Ready(), 5000)) << tool.Out() << tool.Err();
  H host;
  ASSERT_TRUE(host.Open(m_strLink));
  Bytes abRefusal = H::TerminalHeaderReply(0, 1);
  for (uint8_t& b : abRefusal) b = static_cast<uint8_t>(~b);
  ASSERT_TRUE(Exchange(host, H::HeaderFrame(12, 3000), abRefusal));
  // The broken header is the line's doing as much as the host's: counted, not failed.
  EXPECT_EQ(tool.WaitExit(3000), 0) << tool.Err();
  // With each bit flipped the counts are exact: the header frame has 13 bytes, 13 * 8 = 104, and
  // the reply has 8 bytes, 8 * 8 = 64.
  EXPECT_NE(tool.Out().find(", 1 deviation(s) on the noisy line\nkt7r-sim: upgrade 1: noise to the terminal: "
                            "104 bit flips, 0 drops, 0 inserts in 13 bytes; to the host: "
                            "64 bit flips, 0 drops, 0 inserts in 8 bytes\n"),
            std::string::npos)
      << tool.Out();
  EXPECT_EQ(tool.Err(), "");
}

TEST_F(SimToolTest, NoiseAndExpectOptionsRefuseWrongValues) {
  // The rates are tried above 1, below 0, as a value that is not a number, and with text left over
  // after a valid number. A rate of exactly 1 is accepted, as the noisy line test shows.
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

// --usb-bus: the simulated USB bus, played through the stand-ins of hidapi and
// libudev loaded into the test, the host's frames built here on their own.
class SimToolUsbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_host.IsLoaded()) << m_host.Error();
    m_strBus = m_folder.PathOf("bus");
    setenv("KT7R_SIM_BUS", m_strBus.c_str(), 1);
  }
  void TearDown() override { unsetenv("KT7R_SIM_BUS"); }

  // kt7r-sim on the bus, ready; standard input kept open for commands.
  std::unique_ptr<CChildProcess> Start(std::vector<std::string> arguments) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--usb-bus", m_strBus};
    spec.m_arguments.insert(spec.m_arguments.end(), arguments.begin(), arguments.end());
    spec.m_bCloseStdin = false;
    auto pSim = std::make_unique<CChildProcess>();
    std::string strError;
    // EXPECT and not ASSERT, since the fatal macros return without a value and this method has to
    // return the process.
    EXPECT_TRUE(pSim->Start(spec, &strError)) << strError;
    EXPECT_TRUE(pSim->WaitForStdout("kt7r-sim: ready on " + m_strBus + "\n", 5000)) << pSim->Stderr();
    return pSim;
  }

  // The serial numbers listed, in order, with their paths.
  std::vector<std::pair<std::wstring, std::string>> List() {
    std::vector<std::pair<std::wstring, std::string>> devices;
    hid_device_info* pList = m_host.hid_enumerate(KT7R_VENDOR_ID, KT7R_PRODUCT_ID);
    for (hid_device_info* p = pList; p != nullptr; p = p->next) {
      EXPECT_EQ(std::wstring(p->product_string), L"KT-7R");
      EXPECT_EQ(p->manufacturer_string, nullptr) << "a terminal has none";
      EXPECT_EQ(p->interface_number, 0);
      EXPECT_EQ(p->usage_page, 0xFF00);
      devices.emplace_back(p->serial_number, p->path);
    }
    m_host.hid_free_enumeration(pList);
    return devices;
  }

  // The number follows the place given at plugging in and not the serial number, and a freed one
  // is used again.
  std::string DevicePath(int n) const { return m_strBus + ".dev/hidraw" + std::to_string(n); }
  bool Exists(const std::string& strPath) const { return access(strPath.c_str(), F_OK) == 0; }

  CStandInHost m_host{BRIMLOAD_STANDIN_DIR};
  CTempFolder m_folder;
  std::string m_strBus;
};

TEST_F(SimToolUsbTest, TerminalsAreListedInOrderAndUpgradedThroughTheStandIns) {
  const std::string strOut = m_folder.MakeFolder("out");
  auto pSim = Start({"--usb", "A1,B22", "--out", strOut, "--count", "1", "--report-ms", "0"});
  const std::vector<std::pair<std::wstring, std::string>> expected = {{L"A1", DevicePath(0)}, {L"B22", DevicePath(1)}};
  ASSERT_EQ(List(), expected);
  EXPECT_TRUE(Exists(DevicePath(0)) && Exists(DevicePath(1)));
  // Checked while two terminals are present, so the empty result comes from the filter and not
  // from an empty bus.
  EXPECT_EQ(m_host.hid_enumerate(0x1234, 0), nullptr) << "other identifiers match nothing";

  hid_device* pDevice = m_host.hid_open_path(DevicePath(1).c_str());
  ASSERT_NE(pDevice, nullptr) << m_host.hid_error(nullptr);
  wchar_t awText[8];
  ASSERT_EQ(m_host.hid_get_serial_number_string(pDevice, awText, 8), 0);
  EXPECT_EQ(std::wstring(awText), L"B22");
  // A buffer of 3 holds two characters and the terminator, so "KT-7R" becomes "KT".
  ASSERT_EQ(m_host.hid_get_product_string(pDevice, awText, 3), 0);
  EXPECT_EQ(std::wstring(awText), L"KT") << "cut to the buffer and terminated";
  // Byte 0 of a write is the report id, and the terminal has only report 0.
  const uint8_t abNumbered[HID_REPORT_SIZE] = {1, 1, 0};
  EXPECT_EQ(m_host.hid_write(pDevice, abNumbered, sizeof abNumbered), -1);

  const Bytes abFirmware = SimTestPattern(3000);
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::HeaderFrame(12, 3000)));
  EXPECT_EQ(m_host.ReadFrame(pDevice, 8), H::TerminalHeaderReply(12, 0));
  for (uint32_t i = 0; i < 3; ++i) {
    const Bytes abChunk(abFirmware.begin() + i * 1024, abFirmware.begin() + std::min<size_t>(3000, (i + 1) * 1024));
    ASSERT_TRUE(m_host.WriteFrame(pDevice, H::DataBlock(i, abChunk)));
    ASSERT_EQ(m_host.ReadFrame(pDevice, 6), H::TerminalBlockAck(12, 0)) << i;
  }
  CProcessResult result = pSim->Wait(5000);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  // Gone with the simulator: the handle fails, as one of an unplugged device does.
  uint8_t abReport[HID_REPORT_SIZE];
  // hid_read_timeout returns 0 when time runs out and -1 on an error, so -1 tells a lost device
  // from a silent one.
  EXPECT_EQ(m_host.hid_read_timeout(pDevice, abReport, sizeof abReport, 2000), -1);
  m_host.hid_close(pDevice);
  EXPECT_NE(result.m_strStdout.find("kt7r-sim: bus: process " + std::to_string(getpid()) +
                                    " connected through the hidapi stand-in\n"),
            std::string::npos)
      << result.m_strStdout;
  EXPECT_NE(result.m_strStdout.find("kt7r-sim: B22: upgrade 1: blocks 3, resends 0, time stamp none, firmware 3000 "
                                    "of 3000 bytes"),
            std::string::npos)
      << result.m_strStdout;
  // --count 1 was used up by B22. A1 was listed but not upgraded, so it must have neither a
  // summary nor a firmware file.
  EXPECT_EQ(result.m_strStdout.find("kt7r-sim: A1: upgrade"), std::string::npos);
  EXPECT_EQ(ReadWholeFile(strOut + "/B22.bin"), abFirmware);
  EXPECT_FALSE(Exists(strOut + "/A1.bin"));
  EXPECT_FALSE(Exists(m_strBus) || Exists(m_strBus + ".dev")) << "the socket and the device folder are removed";
}

TEST_F(SimToolUsbTest, EveryReportTakesItsTimeEachWay) {
  auto pSim = Start({"--usb", "A1", "--report-ms", "10"});
  hid_device* pDevice = m_host.hid_open_path(DevicePath(0).c_str());
  ASSERT_NE(pDevice, nullptr);
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::HeaderFrame(12, 2048)));
  ASSERT_EQ(m_host.ReadFrame(pDevice, 8), H::TerminalHeaderReply(12, 0));
  // A whole block is 17 reports out, and its answer one report back.
  const auto t0 = CClock::now();
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::DataBlock(0, SimTestPattern(1024))));
  ASSERT_EQ(m_host.ReadFrame(pDevice, 6), H::TerminalBlockAck(12, 0));
  // 17 reports out and 1 back at 10 ms make at least 180 ms. Only the lower bound is checked,
  // since a loaded machine can make the exchange slower but not faster. The header's answer was
  // read before the clock started and so does not count.
  EXPECT_GE(CClock::now() - t0, std::chrono::milliseconds(18 * 10));
  m_host.hid_close(pDevice);
  kill(pSim->Pid(), SIGTERM);
}

TEST_F(SimToolUsbTest, StandardInputPlugsAndUnplugsAndTheWatchHearsEach) {
  auto pSim = Start({});
  EXPECT_TRUE(List().empty());
  udev* pUdev = m_host.udev_new();
  udev_monitor* pMonitor = m_host.udev_monitor_new_from_netlink(pUdev, "udev");
  ASSERT_NE(pMonitor, nullptr) << std::strerror(errno);
  ASSERT_EQ(m_host.udev_monitor_filter_add_match_subsystem_devtype(pMonitor, "hidraw", nullptr), 0);
  ASSERT_EQ(m_host.udev_monitor_enable_receiving(pMonitor), 0);
  const int nFd = m_host.udev_monitor_get_fd(pMonitor);
  auto expectChange = [&](const char* pszAction, const std::string& strPath) {
    pollfd fd{nFd, POLLIN, 0};
    ASSERT_EQ(poll(&fd, 1, 5000), 1) << pszAction;
    udev_device* pEvent = m_host.udev_monitor_receive_device(pMonitor);
    ASSERT_NE(pEvent, nullptr);
    EXPECT_STREQ(m_host.udev_device_get_action(pEvent), pszAction);
    EXPECT_EQ(m_host.udev_device_get_devnode(pEvent), strPath);
    m_host.udev_device_unref(pEvent);
    EXPECT_EQ(m_host.udev_monitor_receive_device(pMonitor), nullptr) << "one event each";
  };

  pSim->SendStdin("plug A1\n");
  expectChange("add", DevicePath(0));
  ASSERT_EQ(List().size(), 1u);
  hid_device* pDevice = m_host.hid_open_path(DevicePath(0).c_str());
  ASSERT_NE(pDevice, nullptr);
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::HeaderFrame(12, 1024)));
  ASSERT_EQ(m_host.ReadFrame(pDevice, 8), H::TerminalHeaderReply(12, 0));

  // The end of standard input changes nothing: commands already sent still count.
  pSim->SendStdin("unplug A1\n");
  pSim->CloseStdin();
  expectChange("remove", DevicePath(0));
  uint8_t abReport[HID_REPORT_SIZE];
  // As hidapi over hidraw tells a device gone: the read's poll sees the
  // hang-up, the write is refused with ENODEV.
  EXPECT_EQ(m_host.hid_read_timeout(pDevice, abReport, sizeof abReport, 2000), -1);
  EXPECT_EQ(std::wstring(m_host.hid_error(pDevice)), L"hid_read_timeout: unexpected poll error (device disconnected)");
  abReport[0] = 0;
  errno = 0;
  EXPECT_EQ(m_host.hid_write(pDevice, abReport, sizeof abReport), -1);
  EXPECT_EQ(errno, ENODEV) << std::strerror(errno);
  m_host.hid_close(pDevice);
  EXPECT_FALSE(Exists(DevicePath(0)));
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(m_host.hid_open_path(DevicePath(0).c_str()), nullptr);
  EXPECT_EQ(errno, ENOENT);

  m_host.udev_monitor_unref(pMonitor);
  m_host.udev_unref(pUdev);
  kill(pSim->Pid(), SIGTERM);
  CProcessResult result = pSim->Wait(5000);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  // The session cut short by the unplugging is summed up like any other.
  EXPECT_NE(result.m_strStdout.find("kt7r-sim: A1: unplugged\n"), std::string::npos) << result.m_strStdout;
  EXPECT_NE(result.m_strStdout.find("kt7r-sim: A1: upgrade 1: blocks 0, resends 0, time stamp none, firmware 0 of "
                                    "1024 bytes, checksum 0x00000000, the line closed\n"),
            std::string::npos)
      << result.m_strStdout;
}

// --udev-ms: a plug-in's node as the kernel and a busy udev daemon leave it
// until the rules are applied: listed (sysfs has it), not initialised, root's
// alone, and its add not told; then all of it at once.
TEST_F(SimToolUsbTest, ANodeUdevIsSettingUpIsListedRefusedAndToldOnlyOnceSettled) {
  auto pSim = Start({"--udev-ms", "1500"});
  udev* pUdev = m_host.udev_new();
  udev_queue* pQueue = m_host.udev_queue_new(pUdev);
  ASSERT_NE(pQueue, nullptr);
  EXPECT_EQ(m_host.udev_queue_get_udev_is_active(pQueue), 1) << "the bus plays a machine where udev runs";
  m_host.udev_queue_unref(pQueue);
  udev_monitor* pMonitor = m_host.udev_monitor_new_from_netlink(pUdev, "udev");
  ASSERT_NE(pMonitor, nullptr);
  ASSERT_EQ(m_host.udev_monitor_enable_receiving(pMonitor), 0);
  const int nFd = m_host.udev_monitor_get_fd(pMonitor);
  auto isInitialized = [&] {
    udev_device* pHidraw = m_host.udev_device_new_from_subsystem_sysname(pUdev, "hidraw", "hidraw0");
    EXPECT_NE(pHidraw, nullptr);
    const int n = pHidraw == nullptr ? -1 : m_host.udev_device_get_is_initialized(pHidraw);
    m_host.udev_device_unref(pHidraw);
    return n;
  };

  pSim->SendStdin("plug A1\n");
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: A1: plugged in at " + DevicePath(0) + "\n", 5000));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(isInitialized(), 0);
  struct stat st {};
  ASSERT_EQ(stat(DevicePath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);
  EXPECT_EQ(m_host.hid_open_path(DevicePath(0).c_str()), nullptr);
  EXPECT_EQ(errno, EACCES);
  pollfd fd{nFd, POLLIN, 0};
  EXPECT_EQ(poll(&fd, 1, 0), 0) << "no add while udev is at it";

  ASSERT_EQ(poll(&fd, 1, 5000), 1);
  udev_device* pEvent = m_host.udev_monitor_receive_device(pMonitor);
  ASSERT_NE(pEvent, nullptr);
  EXPECT_STREQ(m_host.udev_device_get_action(pEvent), "add");
  EXPECT_EQ(m_host.udev_device_get_is_initialized(pEvent), 1);
  m_host.udev_device_unref(pEvent);
  EXPECT_EQ(isInitialized(), 1);
  ASSERT_EQ(stat(DevicePath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  hid_device* pDevice = m_host.hid_open_path(DevicePath(0).c_str());
  ASSERT_NE(pDevice, nullptr);
  m_host.hid_close(pDevice);

  m_host.udev_monitor_unref(pMonitor);
  m_host.udev_unref(pUdev);
  kill(pSim->Pid(), SIGTERM);
  const CProcessResult result = pSim->Wait(5000);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_NE(result.m_strStdout.find("kt7r-sim: A1: udev is done with " + DevicePath(0) + "\n"), std::string::npos)
      << result.m_strStdout;
}

TEST_F(SimToolUsbTest, ScheduledPlugAndAFreshTerminalAfterAnUnplugMidTransfer) {
  auto pSim = Start({"--usb", "A1", "--unplug-after", "A1:1", "--plug", "B2@0.2", "--unplug", "B2@0.4"});
  // B2 comes and goes before the transfer begins, so that the list is empty as soon as A1 has left
  // too.
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: B2: plugged in at " + DevicePath(1) + "\n", 5000));
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: B2: unplugged\n", 5000));

  hid_device* pDevice = m_host.hid_open_path(DevicePath(0).c_str());
  ASSERT_NE(pDevice, nullptr);
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::HeaderFrame(12, 3000)));
  ASSERT_EQ(m_host.ReadFrame(pDevice, 8), H::TerminalHeaderReply(12, 0));
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::DataBlock(0, SimTestPattern(1024))));
  ASSERT_EQ(m_host.ReadFrame(pDevice, 6), H::TerminalBlockAck(12, 0));
  // Block 1 arrives and is never answered: the terminal leaves the bus.
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::DataBlock(1, SimTestPattern(1024))));
  EXPECT_TRUE(m_host.ReadFrame(pDevice, 6, 5000).empty());
  m_host.hid_close(pDevice);
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: A1: unplugged\n", 5000));
  EXPECT_TRUE(List().empty());

  // Plugged in again it is a new terminal, and this time it takes the whole firmware.
  pSim->SendStdin("plug A1\n");
  // The text starts with the unplug line, so a notice from an earlier plugging in cannot satisfy
  // the wait.
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: A1: unplugged\nkt7r-sim: A1: plugged in at " + DevicePath(0) + "\n", 5000));
  pDevice = m_host.hid_open_path(DevicePath(0).c_str());
  ASSERT_NE(pDevice, nullptr);
  ASSERT_TRUE(m_host.WriteFrame(pDevice, H::HeaderFrame(12, 2048)));
  ASSERT_EQ(m_host.ReadFrame(pDevice, 8), H::TerminalHeaderReply(12, 0));
  // Both blocks are acknowledged, including block 1, at which the terminal left before:
  // --unplug-after does not act a second time.
  for (uint32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(m_host.WriteFrame(pDevice, H::DataBlock(i, SimTestPattern(1024))));
    ASSERT_EQ(m_host.ReadFrame(pDevice, 6), H::TerminalBlockAck(12, 0)) << i;
  }
  m_host.hid_close(pDevice);
  // The number goes on to 2 although the terminal is new. The summary is awaited before the
  // signal, so that the termination cannot be what ended the upgrade.
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: A1: upgrade 2: ", 5000));
  kill(pSim->Pid(), SIGTERM);
  CProcessResult result = pSim->Wait(5000);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  EXPECT_NE(result.m_strStdout.find("kt7r-sim: A1: upgrade 2: blocks 2, resends 0, time stamp none, firmware 2048 of "
                                    "2048 bytes"),
            std::string::npos)
      << result.m_strStdout;
}

TEST_F(SimToolUsbTest, FaultsAfterForActOnThatTerminalAlone) {
  // What stands before --for applies to both terminals, what follows it to B2. So B2 refuses with
  // type 0 and still carries the result 0 set for both, where the refusal on the noisy line
  // carries 1.
  auto pSim = Start({"--usb", "A1,B2", "--header-result", "0", "--for", "B2", "--refuse-header"});
  for (int n : {0, 1}) {
    hid_device* pDevice = m_host.hid_open_path(DevicePath(n).c_str());
    ASSERT_NE(pDevice, nullptr);
    ASSERT_TRUE(m_host.WriteFrame(pDevice, H::HeaderFrame(12, 1024)));
    EXPECT_EQ(m_host.ReadFrame(pDevice, 8), n == 0 ? H::TerminalHeaderReply(12, 0) : H::TerminalHeaderReply(0, 0))
        << n;
    m_host.hid_close(pDevice);
  }
  kill(pSim->Pid(), SIGTERM);
}

TEST_F(SimToolUsbTest, RefusedOpenSetsErrnoAsOpenWould) {
  auto pSim = Start({"--usb", "A1,B2,C3", "--refuse-open", "A1:EACCES:1", "--refuse-open", "B2:EBUSY",
                     "--refuse-open", "C3:EIO"});
  struct stat st {};
  ASSERT_EQ(stat(DevicePath(0).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  hid_device* pFirst = m_host.hid_open_path(DevicePath(0).c_str());
  ASSERT_NE(pFirst, nullptr) << "the first open is let through";
  struct CCase {
    int nDevice;
    int nErrno;
    mode_t nMode;
  };
  for (CCase c : {CCase{0, EACCES, 0000}, CCase{1, EBUSY, 0666}, CCase{2, EIO, 0666}, CCase{2, EIO, 0666}}) {
    errno = 0;
    EXPECT_EQ(m_host.hid_open_path(DevicePath(c.nDevice).c_str()), nullptr);
    EXPECT_EQ(errno, c.nErrno);
    const std::string strPath = DevicePath(c.nDevice);
    EXPECT_NE(std::wstring(m_host.hid_error(nullptr)).find(std::wstring(strPath.begin(), strPath.end())),
              std::wstring::npos)
        << "[" << std::string(m_host.hid_error(nullptr), m_host.hid_error(nullptr) + 5) << "]";
    ASSERT_EQ(stat(DevicePath(c.nDevice).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.nMode) << "a node refused for want of permission shows it";
  }
  m_host.hid_close(pFirst);
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: B2: open by process " + std::to_string(getpid()) + " refused with EBUSY\n",
                                  2000));
  kill(pSim->Pid(), SIGTERM);
  // On exit, the opens each terminal refused; the one let through is none of them.
  const CProcessResult result = pSim->Wait(10000);
  EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  for (const char* pszCount : {"kt7r-sim: A1: 1 open refused\n", "kt7r-sim: B2: 1 open refused\n",
                               "kt7r-sim: C3: 2 opens refused\n"})
    EXPECT_NE(result.m_strStdout.find(pszCount), std::string::npos) << result.m_strStdout;
}

// The USB port of every terminal, as brimload's own listing finds it through
// the stand-ins: hidapi lists the device files, libudev names the USB device
// above each. A terminal keeps its port across an unplug, its path does not.
TEST_F(SimToolUsbTest, TerminalsAreListedAtTheirUsbPorts) {
  auto pSim = Start({"--usb", "A1,B2,C3", "--port", "B2:1-1.4", "--port", "C3:"});
  const auto ListPorts = [&] {
    CProcessSpec spec;
    spec.m_strBinary = HID_BUS_LISTER;
    spec.m_environment = {"KT7R_SIM_BUS=" + m_strBus, std::string("LD_LIBRARY_PATH=") + BRIMLOAD_STANDIN_DIR};
    CProcessResult result = RunProcess(spec);
    EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
    return result.m_strStdout;
  };
  // Without --port, port N+1 of the root hub for hidrawN; an empty one is no USB port.
  EXPECT_EQ(ListPorts(), DevicePath(0) + "\tusb 1-1\n" + DevicePath(1) + "\tusb 1-1.4\n" + DevicePath(2) + "\t\n");

  // B2 frees hidraw1, D4 takes it, and B2 returns on the next free number, 3. The listing below
  // follows the order of plugging in and not the numbers. D4 gets port 1-2 from its number 1,
  // while B2 keeps the 1-1.4 it was given.
  pSim->SendStdin("unplug B2\nplug D4\nplug B2\n");
  ASSERT_TRUE(pSim->WaitForStdout("kt7r-sim: B2: plugged in at " + DevicePath(3) + "\n", 5000));
  EXPECT_EQ(ListPorts(), DevicePath(0) + "\tusb 1-1\n" + DevicePath(2) + "\t\n" + DevicePath(1) + "\tusb 1-2\n" +
                             DevicePath(3) + "\tusb 1-1.4\n");

  // libudev's own answers: the USB interface, then the USB device above the
  // hidraw node; nothing above one on no USB port, and no node that is not there.
  udev* pUdev = m_host.udev_new();
  ASSERT_NE(pUdev, nullptr);
  udev_device* pHidraw = m_host.udev_device_new_from_subsystem_sysname(pUdev, "hidraw", "hidraw3");
  ASSERT_NE(pHidraw, nullptr);
  EXPECT_STREQ(m_host.udev_device_get_sysname(pHidraw), "hidraw3");
  EXPECT_EQ(m_host.udev_device_get_devnode(pHidraw), DevicePath(3));
  // Without a device type the nearest ancestor in the usb subsystem matches, which is the
  // interface; asking for "usb_device" goes past it to the device itself. In libudev a parent
  // belongs to its child, so neither is released separately and their names are read before
  // pHidraw is.
  udev_device* pInterface = m_host.udev_device_get_parent_with_subsystem_devtype(pHidraw, "usb", nullptr);
  ASSERT_NE(pInterface, nullptr);
  EXPECT_STREQ(m_host.udev_device_get_sysname(pInterface), "1-1.4:1.0");
  udev_device* pUsb = m_host.udev_device_get_parent_with_subsystem_devtype(pHidraw, "usb", "usb_device");
  ASSERT_NE(pUsb, nullptr);
  EXPECT_STREQ(m_host.udev_device_get_sysname(pUsb), "1-1.4");
  m_host.udev_device_unref(pHidraw);
  // hidraw2 is C3, given an empty port: the node itself is found, but it has no USB device above
  // it.
  pHidraw = m_host.udev_device_new_from_subsystem_sysname(pUdev, "hidraw", "hidraw2");
  ASSERT_NE(pHidraw, nullptr);
  EXPECT_EQ(m_host.udev_device_get_parent_with_subsystem_devtype(pHidraw, "usb", "usb_device"), nullptr);
  m_host.udev_device_unref(pHidraw);
  EXPECT_EQ(m_host.udev_device_new_from_subsystem_sysname(pUdev, "hidraw", "hidraw9"), nullptr);
  EXPECT_EQ(m_host.udev_device_new_from_subsystem_sysname(pUdev, "usb", "1-1.4"), nullptr) << "only hidraw nodes";
  m_host.udev_unref(pUdev);
  kill(pSim->Pid(), SIGTERM);
}

TEST_F(SimToolUsbTest, WrongUsbOptionsAreRefused) {
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"--usb", "A/1"}, {"--usb", "A1,A1"}, {"--usb", "A1", "--link", "x"},
        {"--refuse-open", "A1:ENOTANERRNO"},
        {"--fail-reads-after", "A1"}, {"--plug", "A1"}, {"--report-ms", "1001"}, {"--port", "A1"},
        {"--port", "A1:1-1/4"}}) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = {"--usb-bus", m_strBus};
    spec.m_arguments.insert(spec.m_arguments.end(), arguments.begin(), arguments.end());
    CProcessResult result = RunProcess(spec);
    EXPECT_EQ(result.m_nExitStatus, 2) << arguments[1];
    EXPECT_FALSE(Exists(m_strBus));
  }
}
}  // namespace

namespace {
// What --usb-gadget refuses before it touches the kernel: the modes together,
// and the options that play the host's side, which the kernel plays itself.
TEST(SimToolGadgetOptions, WhatTheKernelPlaysItselfIsRefused) {
  struct CCase {
    std::vector<std::string> m_arguments;
    std::string m_strError;
  };
  const CCase cases[] = {
      {{"--usb-gadget", "--usb-bus", "/tmp/x"}, "cannot be used together"},
      {{"--usb-gadget", "--link", "/tmp/x"}, "cannot be used together"},
      {{"--usb-gadget", "--usb", "A1", "--port", "A1:1-1"}, "--usb-bus only"},
      {{"--usb-gadget", "--usb", "A1", "--refuse-open", "A1:EACCES"}, "--usb-bus only"},
      {{"--usb-gadget", "--usb", "A1", "--fail-reads-after", "A1:3"}, "--usb-bus only"},
      {{"--usb-gadget", "--usb", "A1", "--udev-ms", "500"}, "--usb-bus only"},
      {{"--usb-gadget", "--usb", "A1", "--bit-error-rate", "1e-4"}, "--link only"},
  };
  for (const CCase& c : cases) {
    CProcessSpec spec;
    spec.m_strBinary = KT7R_SIM_BINARY;
    spec.m_arguments = c.m_arguments;
    const CProcessResult result = RunProcess(spec);
    EXPECT_EQ(result.m_nExitStatus, 2) << c.m_arguments[1] << " " << result.Describe();
    EXPECT_NE(result.m_strStderr.find(c.m_strError), std::string::npos) << result.m_strStderr;
  }
}
}  // namespace
