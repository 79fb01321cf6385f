// The simulated terminal against a hand-written host over a real
// pseudo-terminal: the frames it writes, byte for byte, with and without its
// faults, and the host deviations it must catch.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "platform/posix/PseudoTerminal.h"
#include "sim/SerialSimChannel.h"
#include "sim/TerminalSim.h"
#include "support/SimTestHost.h"

namespace {
using Bytes = std::vector<uint8_t>;
using H = CSimTestHost;
using std::chrono::milliseconds;

// The host's answer time-out that these tests play, shorter than the real one.
constexpr int HOST_TIMEOUT_MS = 400;
// How long the test host waits out a terminal that does not answer.
constexpr int HOST_WAIT_MS = HOST_TIMEOUT_MS + 100;
// A leap day on purpose: 29 February exists in 2024, so the healthy tests also require that this
// date is not listed as a deviation.
const std::string TIME_STAMP = "20240229235958";

// The simulator is told the same answer time-out that the test host plays. A resend after
// HOST_WAIT_MS (500 ms) is then late enough for a 400 ms time-out, while one after 50 ms counts as
// a deviation.
CSimConfig TestConfig() {
  CSimConfig config;
  config.m_nHostTimeoutMs = HOST_TIMEOUT_MS;
  // The two limits of 1000 ms tie in with the case "host silent in the middle": its expected text
  // names 1000 ms and its host keeps quiet for 1200. Change them together.
  config.m_nIdleTimeoutMs = 1000;
  config.m_nAnswerTimeoutMs = 1000;
  config.m_nFrameGapMs = 300;
  return config;
}

// Each byte must be written as exactly two digits, because the pointer moves on by two characters
// a byte; spaces may stand between bytes but not inside one.
Bytes Hex(const char* psz) {
  Bytes ab;
  for (const char* p = psz; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    ab.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return ab;
}

// The payload of block nIndex. For 1500 bytes, index 0 gives bytes 0 to 1023 and index 1 gives
// 1024 to 1499, 476 bytes. Empty data gives an empty chunk at index 0. The index must be below
// BlockCount of the data, or the range would start beyond its end.
Bytes Chunk(const Bytes& abData, uint32_t nIndex) {
  const size_t nFrom = static_cast<size_t>(nIndex) * 1024;
  const size_t nTo = std::min(abData.size(), nFrom + 1024);
  return Bytes(abData.begin() + static_cast<std::ptrdiff_t>(nFrom), abData.begin() + static_cast<std::ptrdiff_t>(nTo));
}

// Rounds up to whole blocks of 1024, with one empty block for no data: 0 gives 1, 1024 gives 1,
// 1025 gives 2, 2048 gives 2.
uint32_t BlockCount(size_t nLength) { return nLength == 0 ? 1 : static_cast<uint32_t>((nLength + 1023) / 1024); }

// Writes a frame and checks the terminal's answer byte for byte.
::testing::AssertionResult Exchange(H& host, const Bytes& abWrite, const Bytes& abExpected) {
  if (!host.Write(abWrite)) return ::testing::AssertionFailure() << "the write failed";
  // Asks for just the expected number of bytes, so a surplus would not fail this call; the tests
  // use IsQuietFor where nothing more may come. The 2000 ms also bound how slow an answer may be.
  Bytes ab = host.Read(abExpected.size(), 2000);
  if (ab != abExpected) {
    // At three characters a byte, 60 characters show the first 20 bytes of the written frame. That
    // covers a whole header and keeps a block of 1032 bytes out of the message.
    return ::testing::AssertionFailure() << "after " << SimTestHex(abWrite).substr(0, 60) << " came [" << SimTestHex(ab)
                                         << "], expected [" << SimTestHex(abExpected) << "]";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ExpectRead(H& host, const Bytes& abExpected) {
  // For frames that the terminal sends without a write of the host just before, such as its reply
  // header.
  Bytes ab = host.Read(abExpected.size(), 2000);
  if (ab == abExpected) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "came [" << SimTestHex(ab) << "], expected [" << SimTestHex(abExpected)
                                       << "]";
}

// A sending transfer of the host with every block accepted at once.
::testing::AssertionResult SendAccepted(H& host, int nCode, const Bytes& abData) {
  // The terminal has to name the transfer's own code in its header reply and in every
  // acknowledgement. The first exchange that fails ends the loop and is what the caller gets, so
  // its message shows the frame at fault.
  auto r =
      Exchange(host, H::HeaderFrame(nCode, static_cast<uint32_t>(abData.size())), H::TerminalHeaderReply(nCode, 0));
  // Runs once even for empty data, since BlockCount(0) is 1: a transfer of length 0 still carries
  // an empty block.
  for (uint32_t i = 0; r && i < BlockCount(abData.size()); ++i) {
    r = Exchange(host, H::DataBlock(i, Chunk(abData, i)), H::TerminalBlockAck(nCode, 0));
  }
  return r;
}

// A reply transfer of the terminal, received and accepted block by block.
::testing::AssertionResult ReceiveAccepted(H& host, int nKind, const Bytes& abData) {
  // Here the terminal leads, so each answer of the host is paired with the frame it releases: the
  // header reply brings block 0, the acknowledgement of block i - 1 brings block i. For 2048 bytes
  // that is header, reply, block 0, acknowledgement, block 1, acknowledgement.
  auto r = ExpectRead(host, H::TerminalHeaderFrame(nKind, static_cast<uint32_t>(abData.size())));
  if (r) r = Exchange(host, H::HeaderReply(nKind, 0), H::DataBlock(0, Chunk(abData, 0)));
  for (uint32_t i = 1; r && i < BlockCount(abData.size()); ++i) {
    r = Exchange(host, H::BlockAck(nKind, 0), H::DataBlock(i, Chunk(abData, i)));
  }
  // The last acknowledgement releases no further block, so it is written without waiting for an
  // answer.
  if (r && !host.Write(H::BlockAck(nKind, 0))) r = ::testing::AssertionFailure() << "the write failed";
  return r;
}

::testing::AssertionResult SendTimeStamp(H& host) {
  // Ends with the record acknowledged. The terminal's reply header may follow at once and is left
  // for the caller to read.
  return SendAccepted(host, CMD_REQUEST, H::TimeStampRecord(TIME_STAMP));
}

// Looks for strPart anywhere in a deviation's text, so tests can name the telling words and leave
// the rest of the wording free.
bool HasDeviation(const CSimSessionResult& result, const std::string& strPart) {
  for (const std::string& str : result.m_deviations) {
    if (str.find(strPart) != std::string::npos) return true;
  }
  return false;
}

// One indented line for each deviation, for failure messages; empty when there are none.
std::string Deviations(const CSimSessionResult& result) {
  std::string str;
  for (const std::string& strOne : result.m_deviations) str += "\n  " + strOne;
  return str;
}

// The test body plays the host on its own thread while the session runs on another; they meet only
// through the pseudo-terminal, RequestStop and the future. A result is read from the future after
// the session has returned, so it needs no lock.
class SimTerminalTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too. Without the stop request, the destructor of the future from
  // std::async would block until the session ended by itself.
  void TearDown() override { StopSession(); }

  // A new line and terminal, with a session running on its own thread.
  void Start(const CSimConfig& config) {
    // Also called in a loop by one test, so it first clears the previous round. The session must
    // have ended before anything it uses goes away, and the simulator, which was built on the
    // channel, goes before the channel.
    StopSession();
    m_host.Close();
    m_pSim.reset();
    m_pChannel.reset();
    ASSERT_TRUE(m_pty.Create());
    m_pChannel = std::make_unique<CSerialSimChannel>(m_pty.MasterFd());
    m_pSim = std::make_unique<CTerminalSim>(*m_pChannel, config);
    // The session may already be waiting while the host's end is not yet open, so the terminal has
    // to bear a line that nobody has opened.
    StartSession();
    ASSERT_TRUE(m_host.Open(m_pty.SlavePath()));
  }

  // Can be called again on the same simulator once the previous result has been taken, which is
  // how a test runs two upgrades in a row. Assigning over a session that still runs would block
  // until it ended.
  void StartSession() {
    // The explicit launch policy matters: a deferred task would not start until get() or wait()
    // was called, and the host would talk to nobody.
    m_session = std::async(std::launch::async, [this] {
      CSimSessionResult result;
      // False means that the session was stopped before the host had begun anything; WaitEnd
      // treats that as a failure.
      bool bBegun = m_pSim->RunSession(result);
      return std::make_pair(bBegun, result);
    });
  }

  // The result of a session that ends by itself within nTimeoutMs.
  CSimSessionResult WaitEnd(int nTimeoutMs = 3000) {
    // A session that overruns fails the test but is then told to stop, because get() below has no
    // time-out of its own and would otherwise hang the run.
    if (m_session.wait_for(milliseconds(nTimeoutMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the session did not end within " << nTimeoutMs << " ms";
      m_pSim->RequestStop();
    }
    // get() leaves m_session invalid, so this works once for each session, and StopSession in
    // TearDown then has nothing to do.
    auto [bBegun, result] = m_session.get();
    EXPECT_TRUE(bBegun);
    return result;
  }

  // Ends a session that the host has left in the middle.
  CSimSessionResult Stop() {
    m_pSim->RequestStop();
    return WaitEnd(1000);
  }

  void StopSession() {
    // The future is invalid before the first Start and after its result was taken; in both cases
    // no thread is running.
    if (!m_session.valid()) return;
    m_pSim->RequestStop();
    // Waits without a limit, since the simulator and channel may be destroyed right after this
    // returns. The result is dropped.
    m_session.wait();
    m_session = {};
  }

  // The order of these members counts. They are destroyed from the last to the first, so the
  // future, which waits for its thread, goes before the simulator, the simulator before its
  // channel, and the channel before the pseudo-terminal whose descriptor it was given.
  CPseudoTerminal m_pty;
  std::unique_ptr<CSerialSimChannel> m_pChannel;
  std::unique_ptr<CTerminalSim> m_pSim;
  std::future<std::pair<bool, CSimSessionResult>> m_session;
  H m_host;
  const Bytes m_abFirmware = SimTestPattern(1500);  // blocks of 1024 and 476 bytes
};

// The test host's own frames agree with the protocol's worked examples, so
// that what it checks is not merely the simulator's own idea of the frames.
TEST(SimTestHostFrames, MatchTheWorkedExamples) {
  // The length 17 goes out as 11 00 00 00, lowest byte first. The checksum is the sum of the bytes
  // before it: 1B + 02 + 01 + 00 + 04 + 11 + 02 + 1B = 50, also lowest byte first.
  EXPECT_EQ(SimTestHex(H::HeaderFrame(4, 17)), "1B 02 01 00 04 11 00 00 00 02 1B 50 00");
  EXPECT_EQ(SimTestHex(H::TerminalBlockAck(12, 0)), "02 0C 00 02 10 00");
  EXPECT_EQ(SimTestHex(H::HeaderReply(4, 0)), "1B 02 04 00 02 1B 3E 00");
  EXPECT_EQ(SimTestHex(H::HeaderReply(8, 0)), "1B 02 08 00 02 1B 42 00");
  EXPECT_EQ(SimTestHex(H::BlockAck(4, 1)), "02 04 01 02 09 00");
  EXPECT_EQ(SimTestHex(H::DataBlock(0, {})), "02 00 00 00 00 02 04 00");
  // A full block overflows the 16-bit checksum: 1024 times FF is 3FC00, the two 02 markers make
  // 3FC04, and the low 16 bits, FC04, are sent as 04 FC.
  Bytes abBlock = H::DataBlock(0, Bytes(1024, 0xFF));
  EXPECT_EQ(SimTestHex(Bytes(abBlock.end() - 2, abBlock.end())), "04 FC");
}

// The short frames are spelled out as bytes instead of built by the host's helpers, so a mistake
// shared by the helpers and the simulator would still show here.
TEST_F(SimTerminalTest, HealthyUpgradeIsAnsweredByteForByte) {
  Start(TestConfig());
  ASSERT_TRUE(Exchange(m_host, Hex("1B 02 01 00 04 11 00 00 00 02 1B 50 00"), Hex("1B 02 04 00 02 1B 3E 00")));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, H::TimeStampRecord(TIME_STAMP)), Hex("02 04 00 02 08 00")));
  // The reply transfer: kind 4, one byte of value 0.
  ASSERT_TRUE(ExpectRead(m_host, Hex("1B 02 01 00 04 01 00 00 00 02 1B 40 00")));
  // The reply block reads 02, the index in four bytes, the single data byte 00, 02 again, and the
  // checksum 0004.
  ASSERT_TRUE(Exchange(m_host, Hex("1B 02 04 00 02 1B 3E 00"), Hex("02 00 00 00 00 00 02 04 00")));
  ASSERT_TRUE(m_host.Write(Hex("02 04 00 02 08 00")));
  // Firmware in blocks of 1024, 1024 and 52 bytes, every byte value in it.
  const Bytes abFirmware = SimTestPattern(2100);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 2100), Hex("1B 02 0C 00 02 1B 46 00")));
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(Exchange(m_host, H::DataBlock(i, Chunk(abFirmware, i)), Hex("02 0C 00 02 10 00")));
  }
  CSimSessionResult result = WaitEnd();
  EXPECT_TRUE(m_host.IsQuietFor(100));
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  // The request's one block and the three of the firmware; both transfers count here.
  EXPECT_EQ(result.m_nBlocksReceived, 4u);
  EXPECT_EQ(result.m_nResends, 0u);
  EXPECT_TRUE(result.m_bTimeStamp);
  EXPECT_EQ(result.m_strTimeStamp, TIME_STAMP);
  EXPECT_TRUE(result.m_bReplyAccepted);
  EXPECT_EQ(result.m_nReplyBlocksSent, 1u);
  EXPECT_TRUE(result.m_bFirmwareComplete);
  EXPECT_EQ(result.m_nFirmwareLength, 2100u);
  EXPECT_EQ(result.m_abFirmware, abFirmware);
  // A sum over the firmware's bytes alone, without frame bytes and not cut to 16 bits: 2100 bytes
  // can reach 535500.
  uint32_t nSum = 0;
  for (uint8_t b : abFirmware) nSum += b;
  EXPECT_EQ(result.m_nFirmwareSum, nSum);
  EXPECT_FALSE(result.m_bHungUp);
  EXPECT_FALSE(result.m_bLineClosed);
  EXPECT_FALSE(result.m_bAnswerWithheld);
}

// Also shows that an upgrade may start with the firmware, without a request before it: no time
// stamp is recorded and no deviation is listed.
TEST_F(SimTerminalTest, FirmwareOfLengthZeroAloneIsOneEmptyBlock) {
  Start(TestConfig());
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 0), Hex("1B 02 0C 00 02 1B 46 00")));
  ASSERT_TRUE(Exchange(m_host, Hex("02 00 00 00 00 02 04 00"), Hex("02 0C 00 02 10 00")));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_FALSE(result.m_bTimeStamp);
  EXPECT_TRUE(result.m_bFirmwareComplete);
  EXPECT_TRUE(result.m_abFirmware.empty());
  EXPECT_EQ(result.m_nBlocksReceived, 1u);
}

// One shape of the terminal's reply: its kind and its length in bytes. The lengths sit at the
// edges of the block size, where an off-by-one in splitting would show.
struct CReplyCase {
  const char* m_szName;
  int m_nKind;
  uint32_t m_nLength;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const CReplyCase& c, std::ostream* pStream) { *pStream << c.m_szName; }

// Uses WithParamInterface because SimTerminalTest already derives from testing::Test;
// TestWithParam would bring in a second Test base.
class SimReplyTest : public SimTerminalTest, public ::testing::WithParamInterface<CReplyCase> {};

TEST_P(SimReplyTest, ReplyTransferHasItsShape) {
  CSimConfig config = TestConfig();
  config.m_nReplyKind = GetParam().m_nKind;
  config.m_nReplyLength = GetParam().m_nLength;
  Start(config);
  Bytes abReply(GetParam().m_nLength);
  // The reply's content is its own offset modulo 256. Byte 1024 of the 1025-byte reply, the only
  // one in block 1, is therefore 0 again.
  for (size_t i = 0; i < abReply.size(); ++i) abReply[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(SendTimeStamp(m_host));
  ASSERT_TRUE(ReceiveAccepted(m_host, GetParam().m_nKind, abReply));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_TRUE(result.m_bReplyAccepted);
  // Each block is accepted at its first sending, so blocks sent and blocks needed must agree; the
  // empty reply counts as 1.
  EXPECT_EQ(result.m_nReplyBlocksSent, BlockCount(abReply.size()));
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

INSTANTIATE_TEST_SUITE_P(Shapes, SimReplyTest,
                         ::testing::Values(CReplyCase{"Empty", 4, 0}, CReplyCase{"OneFullBlockAndOneByte", 4, 1025},
                                           CReplyCase{"TwoFullBlocks", 4, 2048}, CReplyCase{"KindEight", 8, 3}),
                         [](const auto& info) { return std::string(info.param.m_szName); });

// The host accepts the header of kind 5 but answers its block with status 1. For kind 4 the same
// answer to a sound block is listed as a deviation and the block is sent again; for this kind it
// simply ends the reply, and the firmware follows.
TEST_F(SimTerminalTest, ReplyOfAnotherKindEndsAtTheHostsRefusal) {
  CSimConfig config = TestConfig();
  config.m_nReplyKind = 5;
  Start(config);
  ASSERT_TRUE(SendTimeStamp(m_host));
  ASSERT_TRUE(ExpectRead(m_host, H::TerminalHeaderFrame(5, 1)));
  ASSERT_TRUE(Exchange(m_host, H::HeaderReply(5, 0), H::DataBlock(0, {0})));
  ASSERT_TRUE(m_host.Write(H::BlockAck(5, 1)));
  // The host has ended the reply transfer: the block is not sent again.
  ASSERT_TRUE(m_host.IsQuietFor(300));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_FALSE(result.m_bReplyAccepted);
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

// m_fnFault sets the fault before the session starts, m_szAnswer is the full header reply in hex,
// and m_szEnd is a part of the end reason that the result must give.
struct CHeaderFaultCase {
  const char* m_szName;
  std::function<void(CSimFaults&)> m_fnFault;
  const char* m_szAnswer;
  const char* m_szEnd;
};

// Faults of the firmware header: the one answer, and the upgrade is over.
TEST_F(SimTerminalTest, HeaderFaultsGiveTheirAnswerAndEndTheTransfer) {
  // The answers keep correct checksums in spite of the fault. In the last one, 1B + 02 + 0C + FF +
  // 02 + 1B is 145, so the high byte is 01 and the frame ends with 45 01.
  const CHeaderFaultCase cases[] = {
      {"refused", [](CSimFaults& f) { f.m_bRefuseHeader = true; }, "1B 02 00 00 02 1B 3A 00", "refused"},
      {"result 3", [](CSimFaults& f) { f.m_nHeaderResult = 3; }, "1B 02 0C 03 02 1B 49 00", "result 3"},
      {"result 255", [](CSimFaults& f) { f.m_nHeaderResult = 255; }, "1B 02 0C FF 02 1B 45 01", "result 255"},
  };
  for (const CHeaderFaultCase& c : cases) {
    SCOPED_TRACE(c.m_szName);
    CSimConfig config = TestConfig();
    c.m_fnFault(config.m_faults);
    // Each round gets a new line and terminal, so no bytes or state of the previous fault can
    // reach the next.
    Start(config);
    ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), Hex(c.m_szAnswer)));
    CSimSessionResult result = WaitEnd(1000);
    EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
    EXPECT_NE(result.m_strEnd.find(c.m_szEnd), std::string::npos) << result.m_strEnd;
    EXPECT_FALSE(result.m_bFirmwareComplete);
    EXPECT_TRUE(m_host.IsQuietFor(100));
  }
}

// Without m_bAckStatusAlways the status is given once. A resend that the terminal has asked for
// counts in m_nResends but is no deviation, and the block enters the firmware once.
TEST_F(SimTerminalTest, AckStatusOneOnceAsksForTheSameBlockAgain) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nAckStatusBlock = 1;
  config.m_faults.m_nAckStatus = 1;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 00 02 10 00")));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(1, Chunk(m_abFirmware, 1)), Hex("02 0C 01 02 11 00")));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(1, Chunk(m_abFirmware, 1)), Hex("02 0C 00 02 10 00")));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nResends, 1u);
  EXPECT_EQ(result.m_abFirmware, m_abFirmware);
}

TEST_F(SimTerminalTest, AckStatusOneEveryTimeLetsTheHostGiveUp) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nAckStatusBlock = 0;
  config.m_faults.m_nAckStatus = 1;
  config.m_faults.m_bAckStatusAlways = true;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  // The first send and five resends, each refused. After the sixth refusal the host falls silent,
  // and the terminal must take that as giving up, not as a host that went missing in the middle.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 01 02 11 00")));
  }
  // The host's own bound ends it: no deviation once the block was refused five times.
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nResends, 5u);
  EXPECT_NE(result.m_strEnd.find("gave up on firmware block 0"), std::string::npos) << result.m_strEnd;
}

// Unlike status 1, status 2 asks for nothing more: the session ends without a resend, and the
// block that drew it is not kept, so 1024 of the 1500 bytes remain.
TEST_F(SimTerminalTest, AckStatusTwoEndsTheTransfer) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nAckStatusBlock = 1;
  config.m_faults.m_nAckStatus = 2;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 00 02 10 00")));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(1, Chunk(m_abFirmware, 1)), Hex("02 0C 02 02 12 00")));
  CSimSessionResult result = WaitEnd(1000);
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_NE(result.m_strEnd.find("status 2"), std::string::npos) << result.m_strEnd;
  EXPECT_EQ(result.m_abFirmware.size(), 1024u);
  EXPECT_FALSE(result.m_bFirmwareComplete);
}

// The acknowledgement names code 0D in place of 0C, with a checksum that fits. The right one then
// follows by itself, because a host that reads a foreign code is expected to read again and not to
// resend, hence 0 resends.
TEST_F(SimTerminalTest, WrongCodeIsFollowedByTheRightAnswerWhileTheHostReadsAgain) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nWrongCodeBlock = 0;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0D 00 02 11 00")));
  ASSERT_TRUE(ExpectRead(m_host, Hex("02 0C 00 02 10 00")));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(1, Chunk(m_abFirmware, 1)), Hex("02 0C 00 02 10 00")));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nResends, 0u);
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

// In the request transfer the wrong code is handled otherwise: no second answer follows by itself,
// so the host sends the block again, and this resend is not a deviation.
TEST_F(SimTerminalTest, WrongCodeOnTheRequestIsFollowedByItsResend) {
  CSimConfig config = TestConfig();
  // Moves the block fault from the firmware, where the tests that leave this field alone see it,
  // to the request transfer.
  config.m_faults.m_nTargetCode = CMD_REQUEST;
  config.m_faults.m_nWrongCodeBlock = 0;
  Start(config);
  const Bytes abRecordBlock = H::DataBlock(0, H::TimeStampRecord(TIME_STAMP));
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(4, 17), H::TerminalHeaderReply(4, 0)));
  ASSERT_TRUE(Exchange(m_host, abRecordBlock, Hex("02 05 00 02 09 00")));
  ASSERT_TRUE(Exchange(m_host, abRecordBlock, Hex("02 04 00 02 08 00")));
  ASSERT_TRUE(ReceiveAccepted(m_host, 4, {0}));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nResends, 1u);
  EXPECT_EQ(result.m_strTimeStamp, TIME_STAMP);
}

TEST_F(SimTerminalTest, SilenceLastsTheGivenTries) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nSilentBlock = 1;
  config.m_faults.m_nSilentTries = 2;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 00 02 10 00")));
  // Each round waits 500 ms, past the 400 ms that the simulator takes as the host's time-out, so
  // neither of the two resends counts as too early. The third send is answered.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(m_host.Write(H::DataBlock(1, Chunk(m_abFirmware, 1))));
    ASSERT_TRUE(m_host.IsQuietFor(HOST_WAIT_MS));
  }
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(1, Chunk(m_abFirmware, 1)), Hex("02 0C 00 02 10 00")));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nResends, 2u);
  EXPECT_EQ(result.m_abFirmware, m_abFirmware);
}

TEST_F(SimTerminalTest, SilenceToFiveSendsEndsTheTransferAsTheHostGivesUp) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nSilentBlock = 0;
  config.m_faults.m_nSilentTries = 5;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(m_host.Write(H::DataBlock(0, Chunk(m_abFirmware, 0))));
    // No waiting after the fifth send: the session should be ending already, and a pause here
    // would hide a terminal that ends only after the host's silence. The 500 ms allowed below are
    // shorter than the 1000 ms time-outs for the same reason.
    if (i < 4) {
      ASSERT_TRUE(m_host.IsQuietFor(HOST_WAIT_MS));
    }
  }
  // Ends at once, without waiting for the host to fall silent.
  CSimSessionResult result = WaitEnd(500);
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_NE(result.m_strEnd.find("five failed reads"), std::string::npos) << result.m_strEnd;
  EXPECT_TRUE(result.m_bAnswerWithheld);
  EXPECT_TRUE(m_host.IsQuietFor(100));
}

// Three of the acknowledgement's six bytes arrive and then nothing. The host waits out its
// time-out and resends, and the terminal answers in full without listing the resend as a
// deviation.
TEST_F(SimTerminalTest, PartialAckStopsAfterItsBytes) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nPartialAckBlock = 0;
  config.m_faults.m_nPartialAckBytes = 3;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 00")));
  ASSERT_TRUE(m_host.IsQuietFor(HOST_WAIT_MS));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 00 02 10 00")));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(1, Chunk(m_abFirmware, 1)), Hex("02 0C 00 02 10 00")));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nResends, 1u);
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

// Block 1 arrives whole but is neither answered nor kept, so the result holds the 1024 bytes of
// block 0.
TEST_F(SimTerminalTest, HangUpEndsTheSessionAfterTheBlockUnanswered) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nHangUpBlock = 1;
  Start(config);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, Chunk(m_abFirmware, 0)), Hex("02 0C 00 02 10 00")));
  ASSERT_TRUE(m_host.Write(H::DataBlock(1, Chunk(m_abFirmware, 1))));
  CSimSessionResult result = WaitEnd(1000);
  EXPECT_TRUE(m_host.IsQuietFor(100));
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_TRUE(result.m_bHungUp);
  EXPECT_EQ(result.m_abFirmware.size(), 1024u);
}

// The damage is done to the first sending only. Both sendings count, so m_nReplyBlocksSent is 2
// for a reply of one block.
TEST_F(SimTerminalTest, CorruptReplyBlockIsSentAgainSoundAfterTheHostsRefusal) {
  CSimConfig config = TestConfig();
  config.m_faults.m_nCorruptReplyBlock = 0;
  Start(config);
  ASSERT_TRUE(SendTimeStamp(m_host));
  ASSERT_TRUE(ExpectRead(m_host, H::TerminalHeaderFrame(4, 1)));
  // The checksum's lowest bit is turned: 04 becomes 05.
  ASSERT_TRUE(Exchange(m_host, H::HeaderReply(4, 0), Hex("02 00 00 00 00 00 02 05 00")));
  ASSERT_TRUE(Exchange(m_host, Hex("02 04 01 02 09 00"), Hex("02 00 00 00 00 00 02 04 00")));
  ASSERT_TRUE(m_host.Write(H::BlockAck(4, 0)));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_EQ(result.m_nReplyBlocksSent, 2u);
  EXPECT_TRUE(result.m_bReplyAccepted);
}

// Not even the header is answered, so the host never gets to send its record. Going on to the
// firmware after the time-out is allowed behaviour for a host, and the terminal must accept the
// new header.
TEST_F(SimTerminalTest, UnansweredRequestIsFollowedByTheFirmware) {
  CSimConfig config = TestConfig();
  config.m_faults.m_bIgnoreRequest = true;
  Start(config);
  ASSERT_TRUE(m_host.Write(H::HeaderFrame(4, 17)));
  ASSERT_TRUE(m_host.IsQuietFor(HOST_WAIT_MS));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_FALSE(result.m_bTimeStamp);
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

// The request itself is acknowledged and its time stamp recorded, but no reply header follows. The
// host waits once and goes on, which is no deviation.
TEST_F(SimTerminalTest, RequestWithoutReplyIsFollowedByTheFirmware) {
  CSimConfig config = TestConfig();
  config.m_faults.m_bNoReply = true;
  Start(config);
  ASSERT_TRUE(SendTimeStamp(m_host));
  ASSERT_TRUE(m_host.IsQuietFor(HOST_WAIT_MS));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_TRUE(result.m_bTimeStamp);
  EXPECT_EQ(result.m_nReplyBlocksSent, 0u);
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

TEST_F(SimTerminalTest, SecondRequestBeginsTheNextUpgrade) {
  Start(TestConfig());
  ASSERT_TRUE(SendTimeStamp(m_host));
  ASSERT_TRUE(ReceiveAccepted(m_host, 4, {0}));
  // This header comes where the terminal would expect the firmware's. It ends the first session
  // without an answer and is kept for the next one.
  ASSERT_TRUE(m_host.Write(H::HeaderFrame(4, 17)));
  CSimSessionResult first = WaitEnd();
  EXPECT_FALSE(first.HasDeviations()) << Deviations(first);
  EXPECT_FALSE(first.m_bFirmwareHeader);
  EXPECT_NE(first.m_strEnd.find("no firmware transfer followed"), std::string::npos) << first.m_strEnd;

  // The next session answers the header that ended the first.
  StartSession();
  // Nothing is written before this read: the answer belongs to the header sent during the first
  // session. That is why StartSession runs on the same simulator; Start would build a new one that
  // knows nothing of it.
  ASSERT_TRUE(ExpectRead(m_host, H::TerminalHeaderReply(4, 0)));
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, H::TimeStampRecord("20250101000000")), H::TerminalBlockAck(4, 0)));
  ASSERT_TRUE(ReceiveAccepted(m_host, 4, {0}));
  ASSERT_TRUE(SendAccepted(m_host, CMD_FIRMWARE, m_abFirmware));
  CSimSessionResult second = WaitEnd();
  EXPECT_FALSE(second.HasDeviations()) << Deviations(second);
  EXPECT_EQ(second.m_strTimeStamp, "20250101000000");
  EXPECT_TRUE(second.m_bFirmwareComplete);
}

// Falling silent between transfers is a normal end, here without any firmware header. Silence
// inside a transfer is a deviation; see the case "host silent in the middle".
TEST_F(SimTerminalTest, SilentHostAfterTheRequestEndsTheUpgradeWithoutFirmware) {
  Start(TestConfig());
  ASSERT_TRUE(SendTimeStamp(m_host));
  ASSERT_TRUE(ReceiveAccepted(m_host, 4, {0}));
  CSimSessionResult result = WaitEnd();
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
  EXPECT_TRUE(result.m_bReplyAccepted);
  EXPECT_FALSE(result.m_bFirmwareHeader);
}

TEST_F(SimTerminalTest, StopEndsAWaitingTerminal) {
  Start(TestConfig());
  // The request may arrive before the new thread has entered RunSession, and the session has to
  // end in that case too.
  m_pSim->RequestStop();
  // 500 ms is half of the configured time-outs, so an end within it comes from the stop and not
  // from a time-out. WaitEnd is not used because it expects a session that has begun.
  ASSERT_EQ(m_session.wait_for(milliseconds(500)), std::future_status::ready);
  EXPECT_FALSE(m_session.get().first);
}

// Block 0 is still due when the stop comes. The terminal must not blame the host for that: the end
// reason is "stopped" and no deviation is listed.
TEST_F(SimTerminalTest, StopEndsASessionInTheMiddle) {
  Start(TestConfig());
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0)));
  m_pSim->RequestStop();
  ASSERT_EQ(m_session.wait_for(milliseconds(500)), std::future_status::ready);
  auto [bBegun, result] = m_session.get();
  EXPECT_TRUE(bBegun);
  EXPECT_TRUE(result.m_bLineClosed);
  EXPECT_EQ(result.m_strEnd, "stopped");
  EXPECT_FALSE(result.HasDeviations()) << Deviations(result);
}

// A loose check only: the exact timing belongs to the benchmarks.
TEST_F(SimTerminalTest, PacedTerminalTakesTheWireTimeOfABlock) {
  CSimConfig config = TestConfig();
  config.m_nBaud = 9600;
  Start(config);
  const Bytes abFirmware = SimTestPattern(1000);
  ASSERT_TRUE(Exchange(m_host, H::HeaderFrame(12, 1000), H::TerminalHeaderReply(12, 0)));
  // Started after the header exchange, so the measured time covers the block and its
  // acknowledgement alone.
  const auto tStart = std::chrono::steady_clock::now();
  // 1014 bytes at 10 bits each take 10140 / 9600 s. The lower bound of 900 ms leaves room for
  // coarse timing, and the 2000 ms read limit inside Exchange is the upper bound.
  ASSERT_TRUE(Exchange(m_host, H::DataBlock(0, abFirmware), H::TerminalBlockAck(12, 0)));
  // 1008 bytes in and 6 out, at 10 bit times a byte: about 1.06 s.
  EXPECT_GE(std::chrono::steady_clock::now() - tStart, milliseconds(900));
  CSimSessionResult result = WaitEnd();
  EXPECT_TRUE(result.m_bFirmwareComplete);
}

// Host deviations: each must be listed, and the terminal still answers as a
// terminal would, so that one wrong frame does not hide the next.
struct CDeviationCase {
  const char* m_szName;
  std::function<void(CSimConfig&)> m_fnConfig;
  // Plays the host's part up to and including the wrong frame and checks the terminal's answers on
  // the way; the second argument is the fixture's 1500 bytes of firmware.
  std::function<::testing::AssertionResult(H&, const Bytes&)> m_fnHost;
  const char* m_szDeviation;
};

// Works on its own copy of the frame. With bFixSum the checksum is made to fit again, so the
// changed byte is the one thing wrong and the terminal cannot merely report a bad checksum.
// Without it the last two bytes stay as they are.
Bytes WithByte(Bytes ab, size_t nOffset, uint8_t nValue, bool bFixSum) {
  ab[nOffset] = nValue;
  if (bFixSum) {
    uint16_t nSum = 0;
    for (size_t i = 0; i + 2 < ab.size(); ++i) nSum = static_cast<uint16_t>(nSum + ab[i]);
    ab[ab.size() - 2] = static_cast<uint8_t>(nSum);
    ab[ab.size() - 1] = static_cast<uint8_t>(nSum >> 8);
  }
  return ab;
}

::testing::AssertionResult FirmwareHeader(H& host) {
  return Exchange(host, H::HeaderFrame(12, 1500), H::TerminalHeaderReply(12, 0));
}

::testing::AssertionResult RequestUpToReplyHeader(H& host) {
  // Stops where the terminal waits for the host's answer to its reply header, the starting point
  // of the cases about wrong answers.
  auto r = SendTimeStamp(host);
  if (r) r = ExpectRead(host, H::TerminalHeaderFrame(4, 1));
  return r;
}

// The terminal's usual answers in the cases below: block accepted, block wanted again (status 1),
// and a header refused, which names code 0 instead of the code that was sent.
const Bytes ACK_OK = H::TerminalBlockAck(12, 0);
const Bytes ACK_AGAIN = H::TerminalBlockAck(12, 1);
const Bytes HEADER_REFUSED = H::TerminalHeaderReply(0, 1);

// For cases in which the terminal behaves soundly and the host alone is at fault.
auto NoFault = [](CSimConfig&) {};

// Each row gives a name, the simulator's setting, the host's part and a piece of the expected
// deviation text. The names also become test names, so they must stay distinct once spaces and
// punctuation are removed.
const CDeviationCase DEVIATION_CASES[] = {
    {"block checksum", NoFault,
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       Bytes abBlock = H::DataBlock(0, Chunk(fw, 0));
       // Turns one bit in the checksum's high byte; index, markers and payload stay right.
       abBlock.back() ^= 0x40;
       return r ? Exchange(h, abBlock, ACK_AGAIN) : r;
     },
     "checksum"},
    {"block index", NoFault,
     [](H& h, const Bytes& fw) {
       // The payload of block 0 under index 1 where index 0 is due. DataBlock computes the
       // checksum for that index, so the index is the only error.
       auto r = FirmwareHeader(h);
       return r ? Exchange(h, H::DataBlock(1, Chunk(fw, 0)), ACK_AGAIN) : r;
     },
     "carries block index 1"},
    {"block marker", NoFault,
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       // Offset 1029 is the end marker of a full block: one marker byte, four of index and 1024 of
       // payload come before it.
       return r ? Exchange(h, WithByte(H::DataBlock(0, Chunk(fw, 0)), 1029, 0x03, true), ACK_AGAIN) : r;
     },
     "byte 1029 is 03"},
    {"block cut short", NoFault,
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       Bytes abBlock = H::DataBlock(0, Chunk(fw, 0));
       // Takes off the end marker and both checksum bytes. With 1029 of 1032 bytes on the line,
       // only the silence that follows can tell the terminal that the frame is over.
       abBlock.resize(abBlock.size() - 3);
       return r ? Exchange(h, abBlock, ACK_AGAIN) : r;
     },
     "cut short"},
    {"block sent again after acceptance", NoFault,
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       if (r) r = Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_OK);
       // The repeat is accepted again although it is listed, as the host may have missed the first
       // acknowledgement and would otherwise be stuck.
       return r ? Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_OK) : r;
     },
     "after the terminal had accepted it"},
    {"block of the same length sent again after acceptance", NoFault,
     [](H& h, const Bytes&) {
       const Bytes abBlock = H::DataBlock(0, Bytes(1024, 0x5A));
       // With 3000 bytes, block 1 is due at 1024 bytes as well, so the length cannot give the
       // repeat away. In the case before, the block due has 476 bytes and a full one stands out.
       auto r = Exchange(h, H::HeaderFrame(12, 3000), H::TerminalHeaderReply(12, 0));
       if (r) r = Exchange(h, abBlock, ACK_OK);
       return r ? Exchange(h, abBlock, ACK_OK) : r;
     },
     "firmware block 0 sent again after the terminal had accepted it"},
    {"block sent again with another payload",
     [](CSimConfig& c) {
       c.m_faults.m_nAckStatusBlock = 0;
       c.m_faults.m_nAckStatus = 1;
     },
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       if (r) r = Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_AGAIN);
       Bytes abOther = Chunk(fw, 0);
       // One payload byte differs, and DataBlock gives the frame a matching checksum. Only a
       // comparison with the payload sent before can reveal the change.
       abOther[500] ^= 0xFF;
       return r ? Exchange(h, H::DataBlock(0, abOther), ACK_OK) : r;
     },
     "different payload"},
    {"block sent again before the time-out", [](CSimConfig& c) { c.m_faults.m_nSilentBlock = 0; },
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       if (r && !h.Write(H::DataBlock(0, Chunk(fw, 0)))) r = ::testing::AssertionFailure() << "write failed";
       // The host waits 50 ms of the 400 that the simulator expects before a resend.
       if (r && !h.IsQuietFor(50)) r = ::testing::AssertionFailure() << "the terminal answered";
       return r ? Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_OK) : r;
     },
     "did not wait out its answer time-out"},
    {"block sent again instead of reading again", [](CSimConfig& c) { c.m_faults.m_nWrongCodeBlock = 0; },
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       if (r) r = Exchange(h, H::DataBlock(0, Chunk(fw, 0)), H::TerminalBlockAck(13, 0));
       // The right acknowledgement would have followed by itself, so a host that resends at once
       // has skipped the second read.
       return r ? Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_OK) : r;
     },
     "instead of reading the answer again"},
    {"header marker", NoFault,
     [](H& h, const Bytes&) { return Exchange(h, WithByte(H::HeaderFrame(12, 1500), 9, 0x03, true), HEADER_REFUSED); },
     "bytes 9 and 10 are 03 1B"},
    {"header checksum", NoFault,
     [](H& h, const Bytes&) {
       // Offset 11 is the checksum's low byte. For this header the sum is 0128, so 00 in place of
       // 28 is sure to be wrong.
       return Exchange(h, WithByte(H::HeaderFrame(12, 1500), 11, 0x00, false), HEADER_REFUSED);
     },
     "checksum"},
    {"header status", NoFault,
     [](H& h, const Bytes&) {
       // With the checksum put right, an unexpected status byte is listed but does not stop the
       // transfer: the header is still accepted. The same holds for byte 3 in the next case.
       return Exchange(h, WithByte(H::HeaderFrame(12, 1500), 2, 0x02, true), H::TerminalHeaderReply(12, 0));
     },
     "status byte 2"},
    {"header byte 3", NoFault,
     [](H& h, const Bytes&) {
       return Exchange(h, WithByte(H::HeaderFrame(12, 1500), 3, 0x01, true), H::TerminalHeaderReply(12, 0));
     },
     "byte 3 is 1"},
    {"header command code", NoFault,
     [](H& h, const Bytes&) { return Exchange(h, H::HeaderFrame(9, 10), HEADER_REFUSED); }, "command code 9"},
    {"request length", NoFault,
     [](H& h, const Bytes&) { return Exchange(h, H::HeaderFrame(4, 16), H::TerminalHeaderReply(4, 0)); },
     "request of 16 bytes"},
    {"request record end", NoFault,
     [](H& h, const Bytes&) {
       auto r = Exchange(h, H::HeaderFrame(4, 17), H::TerminalHeaderReply(4, 0));
       Bytes abRecord = H::TimeStampRecord(TIME_STAMP);
       // The record is one byte, 14 digits and the line end at offsets 15 and 16. Swapping those
       // two leaves the digits valid, and the terminal still goes on to its reply.
       std::swap(abRecord[15], abRecord[16]);
       if (r) r = Exchange(h, H::DataBlock(0, abRecord), H::TerminalBlockAck(4, 0));
       return r ? ExpectRead(h, H::TerminalHeaderFrame(4, 1)) : r;
     },
     "ends with 0A 0D"},
    {"request record digits", NoFault,
     [](H& h, const Bytes&) {
       auto r = Exchange(h, H::HeaderFrame(4, 17), H::TerminalHeaderReply(4, 0));
       // The x is the fourteenth digit, which lands at offset 14 of the record because one byte
       // stands before the digits.
       return r ? Exchange(h, H::DataBlock(0, H::TimeStampRecord("2024022923595x")), H::TerminalBlockAck(4, 0)) : r;
     },
     "byte 14 is 0x78, not a digit"},
    {"request record month", NoFault,
     [](H& h, const Bytes&) {
       auto r = Exchange(h, H::HeaderFrame(4, 17), H::TerminalHeaderReply(4, 0));
       return r ? Exchange(h, H::DataBlock(0, H::TimeStampRecord("20241329235958")), H::TerminalBlockAck(4, 0)) : r;
     },
     "month 13 out of range"},
    {"reply header answer", NoFault,
     [](H& h, const Bytes&) {
       auto r = RequestUpToReplyHeader(h);
       if (r && !h.Write(H::HeaderReply(4, 1))) r = ::testing::AssertionFailure() << "write failed";
       return r;
     },
     "reply header answered with 1B 02 04 01 02 1B 3F 00"},
    {"reply block answer", NoFault,
     [](H& h, const Bytes&) {
       auto r = RequestUpToReplyHeader(h);
       if (r) r = Exchange(h, H::HeaderReply(4, 0), H::DataBlock(0, {0}));
       // Correct in form and checksum, but with the firmware's code 12 where the reply's kind 4
       // belongs.
       if (r && !h.Write(H::BlockAck(12, 0))) r = ::testing::AssertionFailure() << "write failed";
       return r;
     },
     "reply block 0 answered with 02 0C 00 02 10 00"},
    {"reply block refused", NoFault,
     [](H& h, const Bytes&) {
       auto r = RequestUpToReplyHeader(h);
       if (r) r = Exchange(h, H::HeaderReply(4, 0), H::DataBlock(0, {0}));
       // The terminal lists the refusal and still sends the block again, unchanged.
       return r ? Exchange(h, H::BlockAck(4, 1), H::DataBlock(0, {0})) : r;
     },
     "refused reply block 0, which was sound"},
    {"reply block with wrong checksum accepted", [](CSimConfig& c) { c.m_faults.m_nCorruptReplyBlock = 0; },
     [](H& h, const Bytes&) {
       auto r = RequestUpToReplyHeader(h);
       // The simulator has spoilt this block's checksum, 05 for 04, so it is the host's acceptance
       // that is wrong.
       if (r) r = Exchange(h, H::HeaderReply(4, 0), Hex("02 00 00 00 00 00 02 05 00"));
       if (r && !h.Write(H::BlockAck(4, 0))) r = ::testing::AssertionFailure() << "write failed";
       return r;
     },
     "accepted reply block 0, whose checksum was wrong"},
    {"transfer left for a new header", NoFault,
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       if (r) r = Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_OK);
       if (r && !h.Write(H::HeaderFrame(12, 1500))) r = ::testing::AssertionFailure() << "write failed";
       return r;
     },
     "a header came where firmware block 1 was due"},
    {"host silent in the middle", NoFault,
     [](H& h, const Bytes& fw) {
       auto r = FirmwareHeader(h);
       if (r) r = Exchange(h, H::DataBlock(0, Chunk(fw, 0)), ACK_OK);
       // Outlasts the 1000 ms limit by 200 ms, so the session has normally ended by itself when
       // the test collects its result.
       if (r && !h.IsQuietFor(1200)) r = ::testing::AssertionFailure() << "the terminal wrote";
       return r;
     },
     "no firmware block 1 within 1000 ms"},
};

void PrintTo(const CDeviationCase& c, std::ostream* pStream) { *pStream << c.m_szName; }

class SimDeviationTest : public SimTerminalTest, public ::testing::WithParamInterface<CDeviationCase> {};

TEST_P(SimDeviationTest, IsListed) {
  const CDeviationCase& c = GetParam();
  CSimConfig config = TestConfig();
  c.m_fnConfig(config);
  Start(config);
  // EXPECT and not ASSERT, so that after a failed exchange the deviations are still collected and
  // printed below.
  EXPECT_TRUE(c.m_fnHost(m_host, m_abFirmware));
  // Give the terminal time to judge the last frame before it is stopped.
  m_host.IsQuietFor(100);
  // Some cases end the session themselves, others leave the terminal waiting for the next frame. A
  // wait of 0 ms tells them apart without blocking; either way the result is taken once.
  CSimSessionResult result = m_session.wait_for(milliseconds(0)) == std::future_status::ready ? WaitEnd() : Stop();
  EXPECT_TRUE(HasDeviation(result, c.m_szDeviation))
      << "expected \"" << c.m_szDeviation << "\" among:" << Deviations(result);
  EXPECT_NE(result.Summary().find("HOST DEVIATION"), std::string::npos) << result.Summary();
}

// GoogleTest allows no spaces or punctuation in test names, so each run of letters and digits is
// joined with its first character in upper case: "block cut short" becomes BlockCutShort, and
// "time-out" becomes TimeOut.
INSTANTIATE_TEST_SUITE_P(Host, SimDeviationTest, ::testing::ValuesIn(DEVIATION_CASES), [](const auto& info) {
  std::string strName;
  bool bUpper = true;
  for (const char* p = info.param.m_szName; *p; ++p) {
    // The casts to unsigned char are needed because the cctype functions are undefined for
    // negative values, which a plain char may hold.
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      strName += bUpper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
      bUpper = false;
    } else {
      bUpper = true;
    }
  }
  return strName;
});
}  // namespace
