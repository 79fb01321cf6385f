// The host's side of a reply transfer, and the time-stamp request, against a
// scripted terminal over a real pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "link/TerminalLink.h"
#include "protocol/Frames.h"
#include "support/ScriptedTerminal.h"

namespace {

using namespace std::chrono_literals;

// The read time-out of the tests in which the terminal falls silent.
constexpr uint32_t SHORT_READ_TIMEOUT_MS = 300;
// How long the scripted terminal waits for an answer that the host must write at once.
constexpr int PROMPT_FRAME_WAIT_MS = 2000;

class ReceiveTransfer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(m_link.Open(PORT_COM, m_peer.Port()), 0); }
  void TearDown() override { m_link.Close(); }
  CPtyPeer m_peer;
  CTerminalLink m_link;
};

std::vector<uint8_t> Reply(size_t nLength) {
  std::vector<uint8_t> data(nLength);
  for (size_t i = 0; i < nLength; ++i) data[i] = static_cast<uint8_t>(i ^ (i >> 8));
  return data;
}

// The terminal's frames of a clean reply transfer, with the host's answers it waits for.
std::vector<CScriptStep> CleanReply(int nKind, const std::vector<uint8_t>& data) {
  std::vector<CScriptStep> script = {{0, TerminalHeaderFrame(1, nKind, static_cast<uint32_t>(data.size()))}};
  size_t nOffset = 0;
  uint32_t nIndex = 0;
  do {
    size_t n = std::min<size_t>(data.size() - nOffset, 1024);
    script.push_back({nIndex == 0 ? size_t{8} : size_t{6}, DataBlockFrame(nIndex, data.data() + nOffset, n)});
    nOffset += n;
    ++nIndex;
  } while (nOffset < data.size());
  script.push_back({6, {}});
  return script;
}

TEST_F(ReceiveTransfer, KindFourIsStoredAtMultiplesOf1024) {
  for (size_t nLength : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{2500}}) {
    std::vector<uint8_t> data = Reply(nLength);
    CScriptedTerminal terminal(m_peer, CleanReply(4, data));
    EXPECT_EQ(m_link.ReceiveTransfer(), 0) << nLength;
    auto frames = terminal.Finish(50);
    ASSERT_NE(m_link.GetReplyData(), nullptr);
    EXPECT_EQ(*m_link.GetReplyData(), data) << nLength;
    EXPECT_EQ(frames[0], HostHeaderReply(4, 0));
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], HostBlockAck(4, 0));
  }
}

TEST_F(ReceiveTransfer, KindEightIsAcknowledgedAndNotStored) {
  std::vector<uint8_t> earlier = Reply(3);
  CScriptedTerminal first(m_peer, CleanReply(4, earlier));
  ASSERT_EQ(m_link.ReceiveTransfer(), 0);
  first.Finish(50);

  CScriptedTerminal terminal(m_peer, CleanReply(8, Reply(1500)));
  EXPECT_EQ(m_link.ReceiveTransfer(), 0);
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[0], HostHeaderReply(8, 0));
  EXPECT_EQ(frames[1], HostBlockAck(8, 0));
  EXPECT_EQ(frames[2], HostBlockAck(8, 0));
  EXPECT_EQ(*m_link.GetReplyData(), earlier);
}

TEST_F(ReceiveTransfer, OtherKindEndsWith3005AfterItsFirstBlock) {
  std::vector<uint8_t> data = Reply(10);
  CScriptedTerminal terminal(m_peer, {{0, TerminalHeaderFrame(1, 5, 10)}, {8, DataBlockFrame(0, data.data(), 10)}, {6, {}}});
  EXPECT_EQ(m_link.ReceiveTransfer(), ERR_BAD_REPLY_KIND);
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[0], HostHeaderReply(5, 0));
  EXPECT_EQ(frames[1], HostBlockAck(5, 1));
}

TEST_F(ReceiveTransfer, MalformedAndRefusedHeadersGetTheirAnswers) {
  std::vector<uint8_t> malformed = TerminalHeaderFrame(1, 4, 10);
  malformed[12] ^= 1;
  {
    CScriptedTerminal terminal(m_peer, {{0, malformed}, {8, {}}});
    EXPECT_EQ(m_link.ReceiveTransfer(), ERR_BAD_FRAME);
    EXPECT_EQ(terminal.Finish(50)[0], Bytes({0x1B, 0x02, 0x00, 0x01, 0x02, 0x1B, 0x3B, 0x00}));
  }
  {
    CScriptedTerminal terminal(m_peer, {{0, TerminalHeaderFrame(0, 4, 10)}, {8, {}}});
    EXPECT_EQ(m_link.ReceiveTransfer(), ERR_REFUSED);
    EXPECT_EQ(terminal.Finish(50)[0], Bytes({0x1B, 0x02, 0x01, 0x00, 0x02, 0x1B, 0x3B, 0x00}));
  }
}

TEST_F(ReceiveTransfer, HeaderTimeOutWritesNothing) {
  m_link.SetReadTimeout(SHORT_READ_TIMEOUT_MS);
  EXPECT_EQ(m_link.ReceiveTransfer(), ERR_READ_TIMEOUT);
  EXPECT_TRUE(m_peer.ReadUntilQuiet(100).empty());
}

// Part of a block, then silence: after its read time-out the host answers
// status 1 and reads the block again from its first byte.
TEST_F(ReceiveTransfer, BlockCutShortIsAnsweredWithStatusOneAndReadWhole) {
  m_link.SetReadTimeout(SHORT_READ_TIMEOUT_MS);
  std::vector<uint8_t> data = Reply(1100);
  std::vector<uint8_t> block0 = DataBlockFrame(0, data.data(), 1024);
  std::vector<uint8_t> part(block0.begin(), block0.begin() + 500);
  CScriptedTerminal terminal(m_peer, {{0, TerminalHeaderFrame(1, 4, 1100)},
                                      {8, part},
                                      {6, block0},
                                      {6, DataBlockFrame(1, data.data() + 1024, 76)},
                                      {6, {}}},
                             PROMPT_FRAME_WAIT_MS + static_cast<int>(SHORT_READ_TIMEOUT_MS));
  EXPECT_EQ(m_link.ReceiveTransfer(), 0);
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[0], HostHeaderReply(4, 0));
  EXPECT_EQ(frames[1], HostBlockAck(4, 1)) << "the block cut short";
  EXPECT_EQ(frames[2], HostBlockAck(4, 0));
  EXPECT_EQ(frames[3], HostBlockAck(4, 0));
  ASSERT_NE(m_link.GetReplyData(), nullptr);
  EXPECT_EQ(*m_link.GetReplyData(), data);
}

TEST_F(ReceiveTransfer, RepeatedBlockIndexIsRejectedAndCounted) {
  std::vector<uint8_t> data = Reply(1100);
  std::vector<uint8_t> block0 = DataBlockFrame(0, data.data(), 1024);
  std::vector<uint8_t> block1 = DataBlockFrame(1, data.data() + 1024, 76);
  std::vector<uint8_t> stale = DataBlockFrame(0, data.data() + 1024, 76);  // size of block 1, index of block 0
  CScriptedTerminal terminal(m_peer, {{0, TerminalHeaderFrame(1, 4, 1100)}, {8, block0}, {6, stale}, {6, block1}, {6, {}}});
  EXPECT_EQ(m_link.ReceiveTransfer(), 0);
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[2], HostBlockAck(4, 1));
  EXPECT_EQ(frames[3], HostBlockAck(4, 0));
  EXPECT_EQ(*m_link.GetReplyData(), data);
}

// Rejected copies count per block: the count starts again after each accepted
// block, and the fifth on one block ends the transfer with 3008.
TEST_F(ReceiveTransfer, RejectedBlocksAreCountedPerBlock) {
  struct CCase {
    const char* pszName;
    int anRejected[2];  // bad copies of block 0 and of block 1 before the good one
    int nExpected;
  };
  const std::vector<CCase> cases = {
      {"five on block 0", {5, 0}, ERR_RETRIES},
      {"four on each block", {4, 4}, 0},
      {"five on block 1", {0, 5}, ERR_RETRIES},
  };
  std::vector<uint8_t> data = Reply(1100);
  const std::vector<uint8_t> good[2] = {DataBlockFrame(0, data.data(), 1024),
                                        DataBlockFrame(1, data.data() + 1024, 76)};
  for (const CCase& c : cases) {
    std::vector<CScriptStep> script = {{0, TerminalHeaderFrame(1, 4, 1100)}};
    std::vector<std::vector<uint8_t>> answers = {HostHeaderReply(4, 0)};
    size_t nAnswer = 8;  // the header reply, then block acks
    for (int nBlock = 0; nBlock < 2; ++nBlock) {
      std::vector<uint8_t> bad = good[nBlock];
      bad[6] ^= 0xFF;
      for (int i = 0; i < c.anRejected[nBlock]; ++i) {
        script.push_back({nAnswer, bad});
        answers.push_back(HostBlockAck(4, 1));
        nAnswer = 6;
      }
      if (c.anRejected[nBlock] >= 5) break;
      script.push_back({nAnswer, good[nBlock]});
      answers.push_back(HostBlockAck(4, 0));
      nAnswer = 6;
    }
    script.push_back({nAnswer, {}});
    CScriptedTerminal terminal(m_peer, script, PROMPT_FRAME_WAIT_MS);
    EXPECT_EQ(m_link.ReceiveTransfer(), c.nExpected) << c.pszName;
    auto frames = terminal.Finish(50);
    EXPECT_EQ(frames, answers) << c.pszName;
    EXPECT_TRUE(terminal.Extra().empty()) << c.pszName;
  }
}

TEST_F(ReceiveTransfer, HeaderAlreadyWaitingInTheRingIsRead) {
  std::vector<uint8_t> data = Reply(5);
  m_peer.Write(TerminalHeaderFrame(1, 4, 5));
  std::this_thread::sleep_for(200ms);
  CScriptedTerminal terminal(m_peer, {{8, DataBlockFrame(0, data.data(), 5)}, {6, {}}});
  EXPECT_EQ(m_link.ReceiveTransfer(), 0);
  terminal.Finish(50);
  EXPECT_EQ(*m_link.GetReplyData(), data);
}

TEST_F(ReceiveTransfer, OversizedReplyIsRefusedBeforeAnythingIsAllocated) {
  CScriptedTerminal terminal(m_peer, {{0, TerminalHeaderFrame(1, 4, 0xFFFFFFF0u)}, {8, {}}});
  EXPECT_EQ(m_link.ReceiveTransfer(), ERR_REPLY_TOO_LARGE);
  EXPECT_EQ(terminal.Finish(50)[0], HostHeaderReply(4, 1));
  EXPECT_EQ(m_link.GetReplyData(), nullptr);
}

TEST_F(ReceiveTransfer, TimeStampRequestThenReply) {
  std::vector<uint8_t> reply = {0x42, 0x43};
  std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}, {25, TerminalBlockAck(CMD_REQUEST, 0)}};
  for (CScriptStep& step : CleanReply(4, reply)) script.push_back(step);
  CScriptedTerminal terminal(m_peer, script);
  EXPECT_EQ(m_link.SendTimeStamp("20261216143000"), 0x42);
  auto frames = terminal.Finish(50);
  EXPECT_EQ(frames[0], HostHeaderFrame(CMD_REQUEST, 17));
  std::vector<uint8_t> record = {8, '2', '0', '2', '6', '1', '2', '1', '6', '1', '4', '3', '0', '0', '0', '\r', '\n'};
  EXPECT_EQ(frames[1], DataBlockFrame(0, record.data(), record.size()));

  // A reply of kind 8 stores nothing: the result is 0, not the earlier reply's first byte.
  script = {{13, TerminalHeaderReply(1, 0)}, {25, TerminalBlockAck(CMD_REQUEST, 0)}};
  for (CScriptStep& step : CleanReply(8, reply)) script.push_back(step);
  CScriptedTerminal second(m_peer, script);
  EXPECT_EQ(m_link.SendTimeStamp("20261216143001"), 0);
  second.Finish(50);
}

}  // namespace
