// The host's side of a sending transfer against a scripted terminal over a
// real pseudo-terminal: resends, reads again, the failure limit and the mapping
// of results.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "link/TerminalLink.h"
#include "protocol/Frames.h"
#include "support/ScriptedTerminal.h"

namespace {

using Clock = std::chrono::steady_clock;

// The read time-out of the tests in which the terminal falls silent: short, so
// that the silences cost little, yet far above a reply's round trip.
constexpr uint32_t SHORT_READ_TIMEOUT_MS = 300;
// How long the scripted terminal waits for a frame that the host must write
// at once, when no read time-out of the host comes first.
constexpr int PROMPT_FRAME_WAIT_MS = 2000;

class SendTransfer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_link.Open(PORT_COM, m_peer.Port()), 0); }
  void TearDown() override { m_link.Close(); }
  CPtyPeer m_peer;
  CTerminalLink m_link;
};

std::vector<uint8_t> Corrupt(std::vector<uint8_t> frame) {
  frame.back() ^= 0x40;
  return frame;
}

std::vector<uint8_t> Payload(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  return data;
}

TEST_F(SendTransfer, BlocksCarryTheDataInPiecesOf1024) {
  for (size_t nLength : {size_t{0}, size_t{1024}, size_t{1025}, size_t{2500}}) {
    std::vector<uint8_t> data = Payload(nLength);
    std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}};
    std::vector<size_t> sizes;
    size_t nLeft = nLength;
    do {
      size_t n = std::min<size_t>(nLeft, 1024);
      sizes.push_back(n);
      script.push_back({n + 8, TerminalBlockAck(7, 0)});
      nLeft -= n;
    } while (nLeft > 0);
    CScriptedTerminal terminal(m_peer, script);
    EXPECT_EQ(m_link.SendCommand(7, data.data(), static_cast<uint32_t>(nLength)), 0) << nLength;
    auto frames = terminal.Finish(50);
    EXPECT_EQ(frames[0], HostHeaderFrame(7, static_cast<uint32_t>(nLength)));
    size_t nOffset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(frames[i + 1], DataBlockFrame(static_cast<uint32_t>(i), data.data() + nOffset, sizes[i]))
          << nLength << " block " << i;
      nOffset += sizes[i];
    }
    EXPECT_TRUE(terminal.Extra().empty());
  }
}

// What the host does with a status 1 or a malformed answer, by command code.
TEST_F(SendTransfer, JudgementTableByCommandCode) {
  struct CCase {
    int nCode;
    bool bStatusOneResends;     // else the transfer ends with 1
    bool bBadAnswerReadsAgain;  // else the block is written again
  };
  const std::vector<CCase> cases = {
      {8, true, true}, {10, true, true}, {11, false, true}, {12, true, true}, {5, true, false}, {4, true, false}};
  std::vector<uint8_t> data = Payload(10);
  for (const CCase& c : cases) {
    // Status 1 on the first answer.
    {
      std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}, {18, TerminalBlockAck(c.nCode, 1)}};
      if (c.bStatusOneResends) script.push_back({18, TerminalBlockAck(c.nCode, 0)});
      CScriptedTerminal terminal(m_peer, script);
      int r = m_link.SendCommand(c.nCode, data.data(), 10);
      auto frames = terminal.Finish(50);
      EXPECT_EQ(r, c.bStatusOneResends ? 0 : 1) << "code " << c.nCode;
      if (c.bStatusOneResends) {
        EXPECT_EQ(frames[2], frames[1]) << "the same block, same index";
      }
      EXPECT_TRUE(terminal.Extra().empty()) << "code " << c.nCode;
    }
    // An answer for another command code is malformed.
    {
      std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}, {18, TerminalBlockAck(c.nCode + 1, 0)}};
      if (c.bBadAnswerReadsAgain)
        script.push_back({0, TerminalBlockAck(c.nCode, 0), 300});  // after the host's purge
      else
        script.push_back({18, TerminalBlockAck(c.nCode, 0)});
      CScriptedTerminal terminal(m_peer, script);
      int r = m_link.SendCommand(c.nCode, data.data(), 10);
      auto frames = terminal.Finish(50);
      EXPECT_EQ(r, 0) << "code " << c.nCode;
      if (!c.bBadAnswerReadsAgain) {
        EXPECT_EQ(frames[2], frames[1]);
      }
      EXPECT_TRUE(terminal.Extra().empty()) << "code " << c.nCode << ": no further write";
    }
  }
}

TEST_F(SendTransfer, FiveSilentAnswersEndWith3008AfterFiveWrites) {
  m_link.SetReadTimeout(SHORT_READ_TIMEOUT_MS);
  std::vector<uint8_t> data = Payload(100);
  CScriptedTerminal terminal(m_peer, {{13, TerminalHeaderReply(1, 0)}, {108, {}}, {108, {}}, {108, {}}, {108, {}},
                                      {108, {}}});
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, data.data(), 100), ERR_RETRIES);
  auto frames = terminal.Finish(50);
  EXPECT_TRUE(terminal.Completed()) << "five writes of the block";
  EXPECT_EQ(frames[1], DataBlockFrame(0, data.data(), 100));
  for (size_t i = 2; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[1]);
  EXPECT_TRUE(terminal.Extra().empty()) << "no sixth write";
}

TEST_F(SendTransfer, PartialAnswerThenSilenceResendsAndDropsThePart) {
  m_link.SetReadTimeout(SHORT_READ_TIMEOUT_MS);
  std::vector<uint8_t> data = Payload(20);
  std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  std::vector<uint8_t> head(ack.begin(), ack.begin() + 3);
  // Three bytes of an answer, then silence: the block goes again after the time-out,
  // and its answer is read from its first byte, not appended to the part.
  CScriptedTerminal terminal(m_peer, {{13, TerminalHeaderReply(1, 0)}, {28, head}, {28, ack}});
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, data.data(), 20), 0);
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[2], frames[1]);
  EXPECT_TRUE(terminal.Extra().empty());
}

TEST_F(SendTransfer, TerminalThatNeverAcceptsIsBounded) {
  std::vector<uint8_t> data = Payload(4);
  std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}};
  for (int i = 0; i < CTerminalProtocol::BLOCK_TRIES_MAX; ++i) script.push_back({12, TerminalBlockAck(CMD_FIRMWARE, 1)});
  // Every answer arrives: the host writes again at once, and a host that gives
  // up early leaves the script waiting for a block that does not come.
  CScriptedTerminal terminal(m_peer, script, PROMPT_FRAME_WAIT_MS);
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, data.data(), 4), ERR_RETRIES);
  auto frames = terminal.Finish(50);
  size_t nWrites = 0;
  while (nWrites + 1 < frames.size() && frames[nWrites + 1] == DataBlockFrame(0, data.data(), 4)) ++nWrites;
  EXPECT_EQ(nWrites, static_cast<size_t>(CTerminalProtocol::BLOCK_TRIES_MAX))
      << "status 1 is a successful read: the failure counter must not stop the host";
  EXPECT_TRUE(terminal.Extra().empty());
}

// The answer to block 0 comes twice in a row. The purge before block 1 drops
// the stale copy, so block 1 waits for its own answer, which ends the transfer.
TEST_F(SendTransfer, StaleAnswerIsDiscardedByThePurgeBeforeTheNextBlock) {
  std::vector<uint8_t> data = Payload(1100);
  const std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  std::vector<uint8_t> twice = ack;
  twice.insert(twice.end(), ack.begin(), ack.end());
  CScriptedTerminal terminal(m_peer, {{13, TerminalHeaderReply(1, 0)},
                                      {1032, twice},
                                      {84, TerminalBlockAck(CMD_FIRMWARE, 5)}},
                             PROMPT_FRAME_WAIT_MS);
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, data.data(), 1100), 5) << "block 1 took the copy for its answer";
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[2], DataBlockFrame(1, data.data() + 1024, 76));
  EXPECT_TRUE(terminal.Extra().empty());
}

// Code 9 is answered by a HeaderReply of nine bytes, whose result byte is not used.
TEST_F(SendTransfer, Code9ExchangeReadsANineByteHeaderReply) {
  // A late ninth byte comes well within the time-out; a host that took eight
  // bytes for the whole answer fails through time-outs, kept short.
  m_link.SetReadTimeout(SHORT_READ_TIMEOUT_MS);
  auto Code9Reply = [](uint8_t nResult, uint8_t nFifth) {
    std::vector<uint8_t> reply = {FRAME_ESC, FRAME_STX, 1, nResult, nFifth, FRAME_STX, FRAME_ESC};
    uint16_t nSum = Sum16(reply.data(), reply.size());
    reply.push_back(static_cast<uint8_t>(nSum));
    reply.push_back(static_cast<uint8_t>(nSum >> 8));
    return reply;
  };
  struct CCase {
    const char* pszName;
    std::vector<uint8_t> reply;
    bool bNinthByteLate;
  };
  const std::vector<CCase> cases = {
      // The checksum's high byte is the ninth byte, here not 0.
      {"result 255, in one piece", Code9Reply(0xFF, 0xFF), false},
      {"ninth byte late", Code9Reply(0, 0), true},
  };
  std::vector<uint8_t> data = Payload(10);
  for (const CCase& c : cases) {
    ASSERT_EQ(c.reply.size(), 9u);
    std::vector<CScriptStep> script;
    if (c.bNinthByteLate) {
      script.push_back({13, std::vector<uint8_t>(c.reply.begin(), c.reply.begin() + 8)});
      script.push_back({0, std::vector<uint8_t>(c.reply.begin() + 8, c.reply.end()), 50});
    } else {
      script.push_back({13, c.reply});
    }
    script.push_back({18, TerminalBlockAck(9, 0)});
    CScriptedTerminal terminal(m_peer, script, PROMPT_FRAME_WAIT_MS);
    EXPECT_EQ(m_link.SendCommand(9, data.data(), 10), 0) << c.pszName;
    auto frames = terminal.Finish(50);
    EXPECT_EQ(frames[0], HostHeaderFrame(9, 10)) << c.pszName;
    EXPECT_EQ(frames[1], DataBlockFrame(0, data.data(), 10)) << c.pszName;
    EXPECT_TRUE(terminal.Extra().empty()) << c.pszName;
  }
}

TEST_F(SendTransfer, EmptyTransferJudgesItsAnswer) {
  CScriptedTerminal terminal(m_peer, {{13, TerminalHeaderReply(1, 0)}, {8, TerminalBlockAck(CMD_FIRMWARE, 5)}});
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, nullptr, 0), 5);
  terminal.Finish(50);
}

// The header reply and block status mapped by SendCommand and DownloadFile.
TEST_F(SendTransfer, ResultsOfSendCommandAndDownloadFile) {
  char szPath[] = "/tmp/brimload-fw-XXXXXX";
  int nFd = mkstemp(szPath);
  ASSERT_GE(nFd, 0);
  std::vector<uint8_t> data = Payload(10);
  ASSERT_EQ(write(nFd, data.data(), data.size()), 10);
  close(nFd);

  struct CCase {
    const char* pszName;
    std::vector<CScriptStep> script;
    int nSendCommand;  // for code 12 through SendCommand
    int nDownloadFile;
  };
  auto Header = [](std::vector<uint8_t> reply) { return CScriptStep{13, std::move(reply)}; };
  const std::vector<CCase> cases = {
      {"refused", {Header(TerminalHeaderReply(0, 0))}, ERR_REFUSED, ERR_REFUSED},
      {"malformed", {Header(Corrupt(TerminalHeaderReply(1, 0)))}, ERR_BAD_FRAME, ERR_BAD_FRAME},
      {"result 1", {Header(TerminalHeaderReply(1, 1))}, 1, ERR_TERMINAL},
      {"result 2", {Header(TerminalHeaderReply(1, 2))}, ERR_HEADER_RESULT_2, ERR_HEADER_RESULT_2},
      {"result 3", {Header(TerminalHeaderReply(1, 3))}, ERR_HEADER_RESULT_3, ERR_HEADER_RESULT_3},
      {"result 9", {Header(TerminalHeaderReply(1, 9))}, 9, ERR_TERMINAL},
      {"result 10", {Header(TerminalHeaderReply(1, 10))}, 10, 10},
      {"block status 2", {Header(TerminalHeaderReply(1, 0)), {18, TerminalBlockAck(12, 2)}}, 2, ERR_TERMINAL},
      {"block status 200", {Header(TerminalHeaderReply(1, 0)), {18, TerminalBlockAck(12, 200)}}, 200, 200},
      {"accepted", {Header(TerminalHeaderReply(1, 0)), {18, TerminalBlockAck(12, 0)}}, 0, 0},
  };
  for (const CCase& c : cases) {
    {
      CScriptedTerminal terminal(m_peer, c.script);
      EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, data.data(), 10), c.nSendCommand) << c.pszName;
      terminal.Finish(50);
    }
    {
      CScriptedTerminal terminal(m_peer, c.script);
      EXPECT_EQ(m_link.DownloadFile(szPath), c.nDownloadFile) << c.pszName;
      auto frames = terminal.Finish(50);
      EXPECT_EQ(frames[0], HostHeaderFrame(CMD_FIRMWARE, 10)) << c.pszName;
    }
  }
  unlink(szPath);
}

TEST_F(SendTransfer, UnreadableFileAndClosedLinkSendNothing) {
  EXPECT_EQ(m_link.DownloadFile("/nonexistent/firmware.bin"), ERR_FILE_OPEN);
  EXPECT_EQ(m_link.DownloadFile("/tmp"), ERR_FILE_OPEN);  // a folder is not a readable image
  EXPECT_TRUE(m_peer.ReadUntilQuiet(100).empty());
  m_link.Close();
  uint8_t ab[4] = {};
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, ab, 4), ERR_PORT_CLOSED);
  EXPECT_EQ(m_link.Protocol().SendBlocks(CMD_FIRMWARE, ab, 4), ERR_PORT_CLOSED);
}

TEST_F(SendTransfer, HeaderReplyTimeOutIs3007) {
  m_link.SetReadTimeout(SHORT_READ_TIMEOUT_MS);
  auto t0 = Clock::now();
  EXPECT_EQ(m_link.SendCommand(CMD_FIRMWARE, nullptr, 0), ERR_READ_TIMEOUT);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(SHORT_READ_TIMEOUT_MS));
  EXPECT_EQ(m_peer.Read(13, 1000), HostHeaderFrame(CMD_FIRMWARE, 0));
  EXPECT_TRUE(m_peer.ReadUntilQuiet(50).empty()) << "no block after a header left unanswered";
}

}  // namespace
