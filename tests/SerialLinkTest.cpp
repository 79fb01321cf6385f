// The serial link over real pseudo-terminals: opening, the receive ring,
// writing with its deadline, closing from another thread, and what the link
// adds to the transfer protocol.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <numeric>
#include <thread>

#include "link/TerminalLink.h"
#include "platform/SerialPort.h"
#include "protocol/Frames.h"
#include "support/FrameBuilders.h"
#include "support/PtyPeer.h"
#include "support/TempFolder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<uint8_t> ReadAll(CTerminalLink& link, size_t nCount, uint32_t nTimeoutMs = 3000) {
  std::vector<uint8_t> bytes(nCount);
  size_t nGot = 0;
  while (nGot < nCount) {
    int32_t n = 0;
    if (link.ReadTimed(bytes.data() + nGot, static_cast<uint32_t>(nCount - nGot), &n, nTimeoutMs) != 0) break;
    nGot += static_cast<size_t>(n);
  }
  bytes.resize(nGot);
  return bytes;
}

std::vector<uint8_t> EveryByteValue() {
  std::vector<uint8_t> bytes(256);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

TEST(SerialOpen, SetsRawLineAt115200WithoutFlowControl) {
  CPtyPeer peer;
  // Start from a cooked, slow, flow-controlled line so that every setting must change.
  termios cooked{};
  ASSERT_EQ(tcgetattr(peer.MasterFd(), &cooked), 0);
  cooked.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  cooked.c_iflag |= ICRNL | IXON | IXOFF;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_cflag |= PARENB | CSTOPB | CRTSCTS;
  cfsetispeed(&cooked, B9600);
  cfsetospeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(peer.MasterFd(), TCSANOW, &cooked), 0);

  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  EXPECT_EQ(link.GetKind(), PORT_COM);
  EXPECT_STREQ(link.GetPortName(), peer.SlavePath().c_str());

  termios line{};
  ASSERT_EQ(tcgetattr(peer.MasterFd(), &line), 0);  // a pty master reports its slave's settings
  EXPECT_EQ(cfgetispeed(&line), B115200);
  EXPECT_EQ(cfgetospeed(&line), B115200);
  EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(line.c_cflag & CLOCAL, 0u);
  EXPECT_NE(line.c_cflag & CREAD, 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(line.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | ISTRIP), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_cc[VMIN], 0);
  EXPECT_EQ(line.c_cc[VTIME], 0);

  // Nothing received: a read returns 3007 after its time-out, with a count of 0.
  int32_t nCount = 99;
  uint8_t ab[8];
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 50), ERR_READ_TIMEOUT);
  EXPECT_EQ(nCount, 0);
  EXPECT_EQ(link.Close(), 0);
}

TEST(SerialOpen, EveryByteValuePassesUnchangedBothWays) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  std::vector<uint8_t> all = EveryByteValue();

  int32_t nError = -1;
  EXPECT_EQ(link.Write(static_cast<int32_t>(all.size()), all.data(), &nError), 256);
  EXPECT_EQ(nError, 0);
  EXPECT_EQ(peer.Read(256), all);

  peer.Write(all);
  EXPECT_EQ(ReadAll(link, 256), all);
  link.Close();
}

TEST(SerialOpen, RefusedDevicesGive1102AndLeaveOnlyTheRing) {
  // A missing device.
  setenv("BRIMLOAD_COM7", "/nonexistent/tty-brimload", 1);
  CTerminalLink link;
  EXPECT_EQ(link.Open(PORT_COM, 7), ERR_PORT_OPEN);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.HasReaderThread());
  EXPECT_TRUE(link.HasRing());
  link.Close();
  EXPECT_FALSE(link.HasRing());

  // A path that is not a terminal; it must not stay open or locked.
  char szFile[] = "/tmp/brimload-not-a-tty-XXXXXX";
  int nFd = mkstemp(szFile);
  ASSERT_GE(nFd, 0);
  setenv("BRIMLOAD_COM7", szFile, 1);
  EXPECT_EQ(link.Open(PORT_COM, 7), ERR_PORT_OPEN);
  EXPECT_EQ(flock(nFd, LOCK_EX | LOCK_NB), 0);
  close(nFd);
  unlink(szFile);
  link.Close();
  unsetenv("BRIMLOAD_COM7");

  // A port that another link holds: exclusive use.
  CPtyPeer peer;
  CTerminalLink holder;
  ASSERT_EQ(holder.Open(PORT_COM, peer.Port()), 0);
  EXPECT_EQ(link.Open(PORT_COM, peer.Port()), ERR_PORT_OPEN);
  link.Close();
  holder.Close();
  // Released again after Close.
  EXPECT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  link.Close();
}

TEST(SerialOpen, DevicePathComesFromTheEnvironmentOrTheUartNumber) {
  unsetenv("BRIMLOAD_COM3");
  EXPECT_EQ(CSerialPort::DevicePath(3), "/dev/ttyS2");
  EXPECT_EQ(CSerialPort::DevicePath(1), "/dev/ttyS0");
  setenv("BRIMLOAD_COM3", "", 1);
  EXPECT_EQ(CSerialPort::DevicePath(3), "/dev/ttyS2");
  setenv("BRIMLOAD_COM3", "/dev/ttyUSB0", 1);
  EXPECT_EQ(CSerialPort::DevicePath(3), "/dev/ttyUSB0");
  EXPECT_EQ(CSerialPort::DevicePath(4), "/dev/ttyS3");
  unsetenv("BRIMLOAD_COM3");
}

TEST(SerialOpen, BadKindGives1101AndOnlyTheRingWhichCloseFrees) {
  CTerminalLink link;
  EXPECT_EQ(link.Open(3, 1), ERR_BAD_PORT_KIND);
  EXPECT_TRUE(link.HasRing());
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.HasReaderThread());
  EXPECT_EQ(link.Close(), 0);
  EXPECT_FALSE(link.HasRing());
}

TEST(ReceiveRing, ClosedLinkTimesOutAtOnceAndLeavesTheCount) {
  CTerminalLink link;
  int32_t nCount = 77;
  uint8_t ab[4];
  auto t0 = Clock::now();
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 3000), ERR_READ_TIMEOUT);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(nCount, 77);
}

TEST(ReceiveRing, ReturnsWhatIsThereAndKeepsTheRest) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  peer.Write(Bytes({1, 2, 3, 4, 5}));
  std::this_thread::sleep_for(100ms);

  uint8_t ab[16] = {};
  int32_t nCount = 0;
  ASSERT_EQ(link.ReadTimed(ab, 2, &nCount, 1000), 0);  // fewer than are there
  EXPECT_EQ(nCount, 2);
  EXPECT_EQ(ab[0], 1);
  EXPECT_EQ(ab[1], 2);
  auto t0 = Clock::now();
  ASSERT_EQ(link.ReadTimed(ab, 16, &nCount, 3000), 0);  // more than are there: at once, the rest
  EXPECT_LT(Clock::now() - t0, 1s);
  ASSERT_EQ(nCount, 3);
  EXPECT_EQ(ab[0], 3);
  EXPECT_EQ(ab[2], 5);
  link.Close();
}

TEST(ReceiveRing, BytesRunningOverTheRingEndComeOutInOrder) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  // A burst of more than the reader's 1024-byte passes.
  std::vector<uint8_t> first(4000);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  peer.Write(first);
  EXPECT_EQ(ReadAll(link, first.size()), first);
  EXPECT_EQ(link.GetReadIndex(), 4000u);

  std::vector<uint8_t> second(200);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(255 - i);
  peer.Write(second);
  std::this_thread::sleep_for(200ms);
  uint8_t ab[256];
  int32_t nCount = 0;
  ASSERT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 1000), 0);
  ASSERT_EQ(nCount, 200);
  EXPECT_EQ(std::vector<uint8_t>(ab, ab + 200), second);
  EXPECT_EQ(link.GetReadIndex(), 104u);
  EXPECT_EQ(link.GetWriteIndex(), 104u);
  link.Close();
}

TEST(ReceiveRing, PassEndingExactlyAtTheRingEndWrapsTheWriteIndex) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  // Four times 1024 bytes, each read out before the next is sent: whatever the
  // reader's passes, the last of them ends exactly at the ring's end.
  for (int nRound = 0; nRound < 4; ++nRound) {
    std::vector<uint8_t> bytes(1024);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3 + nRound);
    peer.Write(bytes);
    ASSERT_EQ(ReadAll(link, bytes.size()), bytes) << "round " << nRound;
  }
  EXPECT_EQ(link.GetWriteIndex(), 0u);
  EXPECT_EQ(link.GetReadIndex(), 0u);
  // Nothing unread: the next read waits its time-out and brings no stale bytes.
  uint8_t ab[64];
  int32_t nCount = -1;
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 100), ERR_READ_TIMEOUT);
  EXPECT_EQ(nCount, 0);
  // And the ring goes on from its start.
  peer.Write(Bytes({7, 8, 9}));
  EXPECT_EQ(ReadAll(link, 3, 2000), Bytes({7, 8, 9}));
  EXPECT_EQ(link.GetWriteIndex(), 3u);
  link.Close();
}

TEST(ReceiveRing, DiscardWhileTheEventIsSetGivesOneEmptyReadThenWaits) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  peer.Write(Bytes({9, 9, 9}));
  std::this_thread::sleep_for(100ms);
  link.Purge();

  uint8_t ab[4];
  int32_t nCount = 5;
  auto t0 = Clock::now();
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 2000), 0);
  EXPECT_EQ(nCount, 0);
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 300), ERR_READ_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, 300ms);
  link.Close();
}

TEST(ReceiveRing, InputFlushedUnderTheReaderDoesNotStopIt) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  // The purge flushes the line's input; now and then it takes bytes away after
  // the reader's poll saw them, and the reader's read then finds nothing.
  for (int i = 0; i < 3000; ++i) {
    peer.Write(Bytes({i & 0xFF}));
    link.Purge();
  }
  std::this_thread::sleep_for(100ms);
  link.Purge();
  peer.Write(Bytes({1, 2, 3}));
  EXPECT_EQ(ReadAll(link, 3, 2000), Bytes({1, 2, 3}));
  link.Close();
}

// The terminal's header and first block, written before the reply transfer
// starts, wait in the ring: the transfer purges nothing and reads them.
TEST(SerialTransfer, ReplyAlreadyWaitingInTheRingIsRead) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  std::vector<uint8_t> reply = TerminalHeaderFrame(1, 4, 5);
  const std::vector<uint8_t> block = DataBlockFrame(0, data.data(), data.size());
  reply.insert(reply.end(), block.begin(), block.end());
  peer.Write(reply);
  // Bounded wait for the reader to have put all of it into the ring.
  const auto tEnd = Clock::now() + 5s;
  while (link.GetWriteIndex() < reply.size() && Clock::now() < tEnd) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(link.GetWriteIndex(), reply.size());

  EXPECT_EQ(link.ReceiveTransfer(), 0);
  ASSERT_NE(link.GetReplyData(), nullptr);
  EXPECT_EQ(*link.GetReplyData(), data);
  EXPECT_EQ(peer.Read(8), HostHeaderReply(4, 0));
  EXPECT_EQ(peer.Read(6), HostBlockAck(4, 0));
  link.Close();
}

// The firmware file is read whole before anything is sent: a file that cannot
// be read sends nothing, a readable one goes out as a firmware transfer.
TEST(SerialTransfer, DownloadFileSendsOnlyAFileReadWhole) {
  CTempFolder folder;
  const std::vector<uint8_t> firmware = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  const std::string strPath = folder.WriteFile("fw.bin", firmware);
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);

  EXPECT_EQ(link.DownloadFile(folder.PathOf("missing.bin").c_str()), ERR_FILE_OPEN);
  EXPECT_EQ(link.DownloadFile(folder.Path().c_str()), ERR_FILE_OPEN);  // a folder is not a readable image
  EXPECT_TRUE(peer.ReadUntilQuiet(50).empty());

  // Result 1 ends a firmware transfer with ERR_TERMINAL.
  std::vector<uint8_t> header;
  std::thread terminal([&] {
    header = peer.Read(HEADER_FRAME_SIZE);
    peer.Write(TerminalHeaderReply(1, 1));
  });
  EXPECT_EQ(link.DownloadFile(strPath.c_str()), ERR_TERMINAL);
  terminal.join();
  EXPECT_EQ(header, HostHeaderFrame(CMD_FIRMWARE, static_cast<uint32_t>(firmware.size())));

  link.Close();
  uint8_t ab[4] = {};
  EXPECT_EQ(link.SendCommand(CMD_FIRMWARE, ab, 4), ERR_PORT_CLOSED);
  EXPECT_EQ(link.DownloadFile(strPath.c_str()), ERR_PORT_CLOSED);
}

// A clock for the write deadline that serves a fixed number of minute:second
// readings and then ends: a write still asking it the time has missed its
// deadline. Its watchdog then closes the link from another thread (the write
// holds the link while it asks), which ends the write at once rather than
// leaving the test to its outer time-out.
class CEndingClock : public CLocalClock {
 public:
  using CReading = std::pair<uint16_t, uint16_t>;
  CEndingClock(CTerminalLink& link, size_t nReadings, std::function<CReading(size_t nCall)> fnReading)
      : m_nReadings(nReadings), m_fnReading(std::move(fnReading)), m_watchdog([this, &link](std::stop_token stop) {
          std::unique_lock lock(m_mutex);
          if (m_cvRanOut.wait(lock, stop, [this] { return m_bRanOut; })) {
            lock.unlock();
            link.Close();
          }
        }) {}
  // Replays the readings in turn.
  CEndingClock(CTerminalLink& link, std::vector<CReading> readings)
      : CEndingClock(link, readings.size(), [readings](size_t nCall) { return readings[nCall]; }) {}

  void GetMinuteSecond(uint16_t& nMinute, uint16_t& nSecond) override {
    std::lock_guard lock(m_mutex);
    if (m_nCalls >= m_nReadings) {
      m_bRanOut = true;
      m_cvRanOut.notify_all();
    }
    const CReading reading = m_fnReading(std::min(m_nCalls, m_nReadings - 1));
    ++m_nCalls;
    nMinute = reading.first;
    nSecond = reading.second;
  }
  // Serves the readings afresh, for the next write.
  void Restart() {
    std::lock_guard lock(m_mutex);
    m_nCalls = 0;
  }
  size_t Calls() {
    std::lock_guard lock(m_mutex);
    return m_nCalls;
  }
  bool RanOut() {
    std::lock_guard lock(m_mutex);
    return m_bRanOut;
  }

 private:
  const size_t m_nReadings;
  const std::function<CReading(size_t)> m_fnReading;
  std::mutex m_mutex;
  std::condition_variable_any m_cvRanOut;
  size_t m_nCalls = 0;
  bool m_bRanOut = false;
  std::jthread m_watchdog;  // last: stopped and joined before the rest goes
};

TEST(SerialWrite, NothingToWriteAndClosedLink) {
  CTerminalLink link;
  uint8_t ab[4] = {1, 2, 3, 4};
  int32_t nError = 0;
  EXPECT_EQ(link.Write(4, ab, &nError), 0);
  EXPECT_EQ(nError, ERR_PORT_CLOSED);

  CPtyPeer peer;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  nError = -1;
  EXPECT_EQ(link.Write(0, ab, &nError), 0);
  EXPECT_EQ(nError, 0);
  EXPECT_TRUE(peer.ReadUntilQuiet(100).empty());
  link.Close();
}

TEST(SerialWrite, DeadlineCountsOnAcrossTheChangeOfMinute) {
  CPtyPeer peer;
  // Fill the line through a descriptor of its own while nobody reads its far
  // end, until not one more byte fits (a write time-out of the link would
  // discard what it holds).
  const int nFillFd = open(peer.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  ASSERT_GE(nFillFd, 0);
  // The line moves bytes on to its far end's buffer in the background, so it
  // is full only once a round after a pause takes nothing more.
  std::vector<uint8_t> chunk(4096, 0x55);
  bool bTookMore = true;
  for (int nRound = 0; nRound < 100 && bTookMore; ++nRound) {
    bTookMore = false;
    for (size_t nSize = chunk.size(); nSize > 0; nSize /= 2)
      while (write(nFillFd, chunk.data(), nSize) > 0) bTookMore = true;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(bTookMore);

  // Found pending at 0:58; 1:03 is still in time, 1:04 is past the deadline.
  CEndingClock clock(link, {{0, 58}, {0, 59}, {1, 0}, {1, 3}, {1, 4}, {1, 5}});
  link.SetClock(clock);
  int32_t nError = 0;
  EXPECT_EQ(link.Write(16, chunk.data(), &nError), 0);
  EXPECT_FALSE(clock.RanOut()) << "still waiting at 1:05, past its deadline of 5 s from 0:58";
  EXPECT_EQ(nError, ERR_WRITE_TIMEOUT);
  EXPECT_EQ(clock.Calls(), 5u);
  link.Close();
  close(nFillFd);
}

TEST(SerialWrite, StalledLineTimesOutAfterFiveToSixSecondsWithTheCountWritten) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  std::vector<uint8_t> big(1 << 20, 0xA5);
  int32_t nError = 0;
  auto t0 = Clock::now();
  int32_t nWritten = link.Write(static_cast<int32_t>(big.size()), big.data(), &nError);
  auto tElapsed = Clock::now() - t0;
  EXPECT_EQ(nError, ERR_WRITE_TIMEOUT);
  EXPECT_GE(tElapsed, 4900ms);
  EXPECT_LE(tElapsed, 7s);
  EXPECT_GT(nWritten, 0);
  // What the line still held is discarded (a pseudo-terminal keeps what its
  // far end has already taken in): once the line recovers, fewer stale bytes
  // than were written come before the next frame, and the frame whole.
  const std::vector<uint8_t> abFrame(16, 0x11);
  nError = -1;
  EXPECT_EQ(link.Write(static_cast<int32_t>(abFrame.size()), abFrame.data(), &nError), 16);
  EXPECT_EQ(nError, 0);
  const std::vector<uint8_t> received = peer.ReadUntilQuiet(300);
  ASSERT_GE(received.size(), abFrame.size());
  EXPECT_LT(received.size() - abFrame.size(), static_cast<size_t>(nWritten));
  EXPECT_TRUE(std::equal(abFrame.begin(), abFrame.end(), received.end() - 16));
  link.Close();
}

TEST(SerialClose, ClosedLinkAndTwice) {
  CTerminalLink link;
  EXPECT_EQ(link.Close(), 0);
  CPtyPeer peer;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  EXPECT_EQ(link.Close(), 0);
  EXPECT_EQ(link.Close(), 0);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.HasReaderThread());
  EXPECT_FALSE(link.HasRing());
  EXPECT_FALSE(link.IsWatchedForRemoval());
}

TEST(SerialClose, AfterTheFarEndHungUpTheReaderWaitsWithoutSpinning) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  peer.HangUp();

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  uint8_t ab[4];
  int32_t nCount = 0;
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 1000), ERR_READ_TIMEOUT);
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto Micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
  long nCpu = Micros(after.ru_utime) + Micros(after.ru_stime) - Micros(before.ru_utime) - Micros(before.ru_stime);
  EXPECT_LT(nCpu, 200000) << "CPU time while the line was hung up, in microseconds";

  int32_t nError = 0;
  link.Write(4, ab, &nError);
  EXPECT_NE(nError, 0);
  auto t0 = Clock::now();
  EXPECT_EQ(link.Close(), 0);
  EXPECT_LT(Clock::now() - t0, 1s);
}

// A line that hangs up brings nothing more: what came before it is still
// read, then a read ends at once instead of after its time-out.
TEST(SerialClose, AfterAHangUpWhatCameBeforeIsReadThenReadsEndAtOnce) {
  CPtyPeer peer;
  CTerminalLink link;
  ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
  peer.Write({4, 5});
  const auto tGiveUp = Clock::now() + 5s;
  while (link.GetWriteIndex() != 2 && Clock::now() < tGiveUp) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(link.GetWriteIndex(), 2u);
  peer.HangUp();
  while (!link.PortWasLost() && Clock::now() < tGiveUp) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(link.PortWasLost());

  EXPECT_EQ(ReadAll(link, 2), (std::vector<uint8_t>{4, 5}));
  uint8_t ab[4];
  int32_t nCount = -1;
  const auto t0 = Clock::now();
  EXPECT_EQ(link.ReadTimed(ab, sizeof ab, &nCount, 30000), ERR_READ_TIMEOUT);
  EXPECT_LT(Clock::now() - t0, 15s) << "the read waited for its time-out";
  EXPECT_EQ(nCount, 0);
  EXPECT_FALSE(link.IsOpen());
  EXPECT_FALSE(link.WasUnplugged());
  EXPECT_EQ(link.Close(), 0);
}

TEST(SerialClose, FromOtherThreadsWhileReadingAndWriting) {
  CPtyPeer peer;
  std::atomic<bool> bStop{false};
  // The far end echoes some of what it gets, then stops reading so that writes pend.
  std::thread echo([&] {
    size_t nEchoed = 0;
    while (!bStop) {
      std::vector<uint8_t> bytes = peer.ReadUntilQuiet(5);
      if (!bytes.empty() && nEchoed < 20000) {
        peer.Write(bytes);
        nEchoed += bytes.size();
      }
    }
  });

  for (int nRound = 0; nRound < 30; ++nRound) {
    CTerminalLink link;
    ASSERT_EQ(link.Open(PORT_COM, peer.Port()), 0);
    std::thread worker([&] {
      std::vector<uint8_t> frame(1032, static_cast<uint8_t>(nRound));
      uint8_t ab[256];
      for (;;) {
        int32_t nError = 0;
        link.Write(static_cast<int32_t>(frame.size()), frame.data(), &nError);
        int32_t nCount = 0;
        int r = link.ReadTimed(ab, sizeof ab, &nCount, 20);
        link.Purge();
        if (nError == ERR_PORT_CLOSED && r == ERR_READ_TIMEOUT && !link.IsOpen()) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(nRound % 7 * 3));
    // Two Close calls meet.
    std::thread closer([&] { link.Close(); });
    link.Close();
    closer.join();
    worker.join();
    EXPECT_FALSE(link.HasRing());
    peer.ReadUntilQuiet(1);
  }
  bStop = true;
  echo.join();
}

}  // namespace
