// The host's side of a reply transfer, and the time-stamp request, against a
// scripted terminal on an in-memory channel.
#include <gtest/gtest.h>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"
#include "support/ScriptedChannel.h"

namespace {

// The channel is declared first because the protocol is constructed with a reference to it. Each
// test gets a new pair, so no reply data is stored when it begins.
class ReceiveTransfer : public ::testing::Test {
 protected:
  CScriptedChannel m_channel;
  CTerminalProtocol m_protocol{m_channel};
};

// Mixing in the high byte of the index makes the 1024-byte blocks differ: byte 0 is 0, but byte
// 1024 is 4. With the plain index both would be 0, and a block stored at the wrong offset could go
// unnoticed.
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
  // The body runs before the test, so an empty reply still sends one block without payload. 2500
  // bytes give payloads of 1024, 1024 and 452.
  do {
    size_t n = std::min<size_t>(data.size() - nOffset, 1024);
    // The first block follows the host's 8-byte header reply, each later one the 6-byte ack of the
    // block before it.
    script.push_back({nIndex == 0 ? size_t{8} : size_t{6}, DataBlockFrame(nIndex, data.data() + nOffset, n)});
    nOffset += n;
    ++nIndex;
  } while (nOffset < data.size());
  // Sends nothing, but keeps the script incomplete until the last ack is written.
  script.push_back({6});
  return script;
}

// The header is readable before the transfer starts: a host that purged first would lose it.
TEST_F(ReceiveTransfer, KindFourIsStoredAtMultiplesOf1024) {
  // The lengths sit on the edges of the block count: 0, 1 and 1024 bytes take one block, 1025
  // takes two and 2500 takes three.
  for (size_t nLength : {size_t{0}, size_t{1}, size_t{1024}, size_t{1025}, size_t{2500}}) {
    std::vector<uint8_t> data = Reply(nLength);
    m_channel.Play(CleanReply(4, data));
    EXPECT_EQ(m_protocol.ReceiveTransfer(), 0) << nLength;
    const auto& frames = m_channel.Frames();
    ASSERT_NE(m_protocol.GetReplyData(), nullptr);
    EXPECT_EQ(*m_protocol.GetReplyData(), data) << nLength;
    // Rounds up to whole blocks, with at least one for the empty reply: for 2500, 3523 / 1024 is
    // 3, so four frames with the header reply.
    ASSERT_EQ(frames.size(), 1 + std::max<size_t>(1, (nLength + 1023) / 1024)) << nLength;  // header reply, block acks
    EXPECT_EQ(frames[0], HostHeaderReply(4, 0));
    for (size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i], HostBlockAck(4, 0));
    EXPECT_EQ(m_channel.PurgeCount(), 0) << nLength;
    // No time-out means that no read asked for more bytes than the terminal had sent.
    EXPECT_TRUE(m_channel.TimeOuts().empty()) << nLength;
  }
}

TEST_F(ReceiveTransfer, KindEightIsAcknowledgedAndNotStored) {
  // A stored reply must exist first, or the last check could not show that kind 8 leaves it
  // untouched.
  std::vector<uint8_t> earlier = Reply(3);
  m_channel.Play(CleanReply(4, earlier));
  ASSERT_EQ(m_protocol.ReceiveTransfer(), 0);

  m_channel.Play(CleanReply(8, Reply(1500)));
  EXPECT_EQ(m_protocol.ReceiveTransfer(), 0);
  const auto& frames = m_channel.Frames();
  // 1500 bytes arrive as blocks of 1024 and 476, so two acks follow the header reply.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], HostHeaderReply(8, 0));
  EXPECT_EQ(frames[1], HostBlockAck(8, 0));
  EXPECT_EQ(frames[2], HostBlockAck(8, 0));
  EXPECT_EQ(*m_protocol.GetReplyData(), earlier);
}

TEST_F(ReceiveTransfer, OtherKindEndsWith3005AfterItsFirstBlock) {
  std::vector<uint8_t> data = Reply(10);
  // The header of the unknown kind is still accepted with status 0. Only the block gets status 1,
  // and here that ends the transfer instead of asking for another copy.
  m_channel.Play({{0, TerminalHeaderFrame(1, 5, 10)}, {8, DataBlockFrame(0, data.data(), 10)}, {6}});
  EXPECT_EQ(m_protocol.ReceiveTransfer(), ERR_BAD_REPLY_KIND);
  const auto& frames = m_channel.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], HostHeaderReply(5, 0));
  EXPECT_EQ(frames[1], HostBlockAck(5, 1));
}

TEST_F(ReceiveTransfer, MalformedAndRefusedHeadersGetTheirAnswers) {
  std::vector<uint8_t> malformed = TerminalHeaderFrame(1, 4, 10);
  // Index 12 is the last byte of the 13-byte header; all the bytes before it stay as built.
  malformed[12] ^= 1;
  struct CCase {
    const char* pszName;
    std::vector<uint8_t> header;
    int nExpected;
    std::vector<uint8_t> answer;
  };
  // The answers are spelled out as bytes, so they are checked independently of the frame builders.
  // The two differ only in their third and fourth bytes, 00 01 against 01 00.
  const std::vector<CCase> cases = {
      {"malformed", malformed, ERR_BAD_FRAME, {0x1B, 0x02, 0x00, 0x01, 0x02, 0x1B, 0x3B, 0x00}},
      {"refused", TerminalHeaderFrame(0, 4, 10), ERR_REFUSED, {0x1B, 0x02, 0x01, 0x00, 0x02, 0x1B, 0x3B, 0x00}},
  };
  for (const CCase& c : cases) {
    m_channel.Play({{0, c.header}, {8}});
    EXPECT_EQ(m_protocol.ReceiveTransfer(), c.nExpected) << c.pszName;
    EXPECT_EQ(m_channel.Frames(), std::vector<std::vector<uint8_t>>{c.answer}) << c.pszName;
  }
}

TEST_F(ReceiveTransfer, HeaderTimeOutWritesNothing) {
  m_channel.Play({});
  EXPECT_EQ(m_protocol.ReceiveTransfer(), ERR_READ_TIMEOUT);
  EXPECT_TRUE(m_channel.Frames().empty());
  // Exactly one read timed out, so the host does not try again for a header.
  EXPECT_EQ(m_channel.TimeOuts(), std::vector<uint32_t>{READ_TIMEOUT_MS});
  // A closed channel reads as a time-out.
  m_channel.Play({{0, TerminalHeaderFrame(1, 4, 5)}});
  m_channel.SetOpen(false);
  EXPECT_EQ(m_protocol.ReceiveTransfer(), ERR_READ_TIMEOUT);
  EXPECT_TRUE(m_channel.Frames().empty());
}

// Part of a block, then silence: after its read time-out the host answers
// status 1 and reads the block again from its first byte.
TEST_F(ReceiveTransfer, BlockCutShortIsAnsweredWithStatusOneAndReadWhole) {
  std::vector<uint8_t> data = Reply(1100);
  std::vector<uint8_t> block0 = DataBlockFrame(0, data.data(), 1024);
  // The 500 bytes must be dropped after the time-out. If they were kept, the full copy sent next
  // would be read as their continuation and the block would not check out.
  std::vector<uint8_t> part(block0.begin(), block0.begin() + 500);
  m_channel.Play({{0, TerminalHeaderFrame(1, 4, 1100)},
                  {8, part},
                  {6, block0},
                  {6, DataBlockFrame(1, data.data() + 1024, 76)},
                  {6}});
  EXPECT_EQ(m_protocol.ReceiveTransfer(), 0);
  const auto& frames = m_channel.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], HostHeaderReply(4, 0));
  EXPECT_EQ(frames[1], HostBlockAck(4, 1)) << "the block cut short";
  EXPECT_EQ(frames[2], HostBlockAck(4, 0));
  EXPECT_EQ(frames[3], HostBlockAck(4, 0));
  // Only the cut block costs a time-out; the repeat and the second block are read without one.
  EXPECT_EQ(m_channel.TimeOuts().size(), 1u);
  ASSERT_NE(m_protocol.GetReplyData(), nullptr);
  EXPECT_EQ(*m_protocol.GetReplyData(), data);
}

TEST_F(ReceiveTransfer, RepeatedBlockIndexIsRejectedAndCounted) {
  std::vector<uint8_t> data = Reply(1100);
  std::vector<uint8_t> block0 = DataBlockFrame(0, data.data(), 1024);
  std::vector<uint8_t> block1 = DataBlockFrame(1, data.data() + 1024, 76);
  // Payload and length are those that the host expects next, so the index alone can give this
  // block away.
  std::vector<uint8_t> stale = DataBlockFrame(0, data.data() + 1024, 76);  // size of block 1, index of block 0
  m_channel.Play({{0, TerminalHeaderFrame(1, 4, 1100)}, {8, block0}, {6, stale}, {6, block1}, {6}});
  EXPECT_EQ(m_protocol.ReceiveTransfer(), 0);
  const auto& frames = m_channel.Frames();
  ASSERT_EQ(frames.size(), 4u);
  // The rejection leaves block 0 in place: the terminal sends only block 1 again, and the data
  // still comes out whole.
  EXPECT_EQ(frames[2], HostBlockAck(4, 1));
  EXPECT_EQ(frames[3], HostBlockAck(4, 0));
  EXPECT_EQ(*m_protocol.GetReplyData(), data);
}

// Rejected copies count per block: the count starts again after each accepted
// block, and the fifth on one block ends the transfer with 3008.
TEST_F(ReceiveTransfer, RejectedBlocksAreCountedPerBlock) {
  struct CCase {
    const char* pszName;
    int anRejected[2];  // bad copies of block 0 and of block 1 before the good one
    int nExpected;
  };
  // Four on each block makes eight rejections in one transfer and still succeeds, which a count
  // over the whole transfer would not allow. Its answers are 11 frames: the header reply, eight
  // rejections and two acceptances.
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
      // Inverting one byte keeps the size, so each bad copy is read in full and rejected for its
      // content, without waiting for a time-out.
      bad[6] ^= 0xFF;
      for (int i = 0; i < c.anRejected[nBlock]; ++i) {
        script.push_back({nAnswer, bad});
        answers.push_back(HostBlockAck(4, 1));
        nAnswer = 6;
      }
      // After the fifth rejection the host has ended the transfer, so neither a good copy nor the
      // next block belongs in the script.
      if (c.anRejected[nBlock] >= 5) break;
      script.push_back({nAnswer, good[nBlock]});
      answers.push_back(HostBlockAck(4, 0));
      nAnswer = 6;
    }
    // Both ways out of the loop have sent at least one block, so this waits for a 6-byte ack.
    script.push_back({nAnswer});
    m_channel.Play(script);
    EXPECT_EQ(m_protocol.ReceiveTransfer(), c.nExpected) << c.pszName;
    EXPECT_EQ(m_channel.Frames(), answers) << c.pszName;
    EXPECT_TRUE(m_channel.Completed()) << c.pszName;
  }
}

TEST_F(ReceiveTransfer, OversizedReplyIsRefusedBeforeAnythingIsAllocated) {
  // The length is so near the 32-bit limit that rounding it up to blocks in 32 bits would wrap:
  // adding 1023 gives 1007. The size has to be refused before any such sum is relied on.
  m_channel.Play({{0, TerminalHeaderFrame(1, 4, 0xFFFFFFF0u)}, {8}});
  EXPECT_EQ(m_protocol.ReceiveTransfer(), ERR_REPLY_TOO_LARGE);
  EXPECT_EQ(m_channel.Frames(), std::vector<std::vector<uint8_t>>{HostHeaderReply(4, 1)});
  // Holds because this test's protocol object has received nothing before.
  EXPECT_EQ(m_protocol.GetReplyData(), nullptr);
}

// A write of an answer that times out ends the transfer at once, except after
// a header that was not accepted; other write failures are not looked at.
TEST_F(ReceiveTransfer, FailedAnswers) {
  std::vector<uint8_t> data = Reply(1100);
  std::vector<uint8_t> malformed = TerminalHeaderFrame(1, 4, 1100);
  malformed[12] ^= 1;
  struct CCase {
    const char* pszName;
    std::vector<uint8_t> header;
    // Counted from 0 within the transfer: 0 is the header answer, 1 and 2 are the acks of the two
    // blocks.
    size_t nFailingWrite;
    int32_t nError;
    int nExpected;
    // Includes the write that fails, so a failure at write 1 that ends the transfer leaves 2.
    size_t nWrites;
  };
  // With the last ack timed out all the data has arrived, yet the result is still the time-out.
  // For a malformed header the frame error wins over the failed write.
  const std::vector<CCase> cases = {
      {"header answer timed out", TerminalHeaderFrame(1, 4, 1100), 0, ERR_WRITE_TIMEOUT, ERR_WRITE_TIMEOUT, 1},
      {"block answer timed out", TerminalHeaderFrame(1, 4, 1100), 1, ERR_WRITE_TIMEOUT, ERR_WRITE_TIMEOUT, 2},
      {"last block answer timed out", TerminalHeaderFrame(1, 4, 1100), 2, ERR_WRITE_TIMEOUT, ERR_WRITE_TIMEOUT, 3},
      {"answer to a malformed header", malformed, 0, ERR_WRITE_TIMEOUT, ERR_BAD_FRAME, 1},
      {"header answer failing otherwise is not looked at", TerminalHeaderFrame(1, 4, 1100), 0, ERR_PORT_CLOSED, 0, 3},
  };
  for (const CCase& c : cases) {
    // The terminal writes everything at once: a host that stops answering still finds its blocks.
    std::vector<uint8_t> blocks = DataBlockFrame(0, data.data(), 1024);
    std::vector<uint8_t> block1 = DataBlockFrame(1, data.data() + 1024, 76);
    blocks.insert(blocks.end(), block1.begin(), block1.end());
    m_channel.Play({{0, {AtOnce(c.header), AtOnce(blocks)}}});
    m_channel.FailWrite(c.nFailingWrite, c.nError);
    EXPECT_EQ(m_protocol.ReceiveTransfer(), c.nExpected) << c.pszName;
    EXPECT_EQ(m_channel.Frames().size(), c.nWrites) << c.pszName;
  }
}

TEST_F(ReceiveTransfer, TimeStampRequestThenReply) {
  std::vector<uint8_t> reply = {0x42, 0x43};
  // The terminal waits for the 13-byte request header, then for the data block: 25 bytes, the
  // 17-byte record and 8 bytes of framing.
  std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}, {25, TerminalBlockAck(CMD_REQUEST, 0)}};
  // The reply's first step waits for 0 bytes, so its header comes directly after the ack of the
  // request block.
  for (CScriptStep& step : CleanReply(4, reply)) script.push_back(step);
  m_channel.Play(script);
  // The result is the first byte of the stored reply, 0x42; the second byte plays no part.
  EXPECT_EQ(m_protocol.SendTimeStamp("20261216143000"), 0x42);
  const auto& frames = m_channel.Frames();
  // The host's answers to the reply follow these two frames in the same list, so the count is only
  // a lower bound.
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[0], HostHeaderFrame(CMD_REQUEST, 17));
  // One leading byte, the 14 digits of the time stamp, then CR and LF make the 17 bytes announced
  // in the header.
  std::vector<uint8_t> record = {8, '2', '0', '2', '6', '1', '2', '1', '6', '1', '4', '3', '0', '0', '0', '\r', '\n'};
  EXPECT_EQ(frames[1], DataBlockFrame(0, record.data(), record.size()));
  EXPECT_TRUE(m_channel.Completed());

  // A reply of kind 8 stores nothing: the result is 0, not the earlier reply's first byte.
  script = {{13, TerminalHeaderReply(1, 0)}, {25, TerminalBlockAck(CMD_REQUEST, 0)}};
  for (CScriptStep& step : CleanReply(8, reply)) script.push_back(step);
  m_channel.Play(script);
  EXPECT_EQ(m_protocol.SendTimeStamp("20261216143001"), 0);
  EXPECT_TRUE(m_channel.Completed());
}

}  // namespace
