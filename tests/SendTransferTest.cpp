// The host's side of a sending transfer against a scripted terminal on an
// in-memory channel: resends, reads again, the failure limit and the mapping
// of results.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"
#include "support/ScriptedChannel.h"

namespace {

class SendTransfer : public ::testing::Test {
 protected:
  CScriptedChannel m_channel;
  CTerminalProtocol m_protocol{m_channel};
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
    m_channel.Play(script);
    EXPECT_EQ(m_protocol.SendCommand(7, data.data(), static_cast<uint32_t>(nLength)), 0) << nLength;
    const auto& frames = m_channel.Frames();
    ASSERT_EQ(frames.size(), sizes.size() + 1) << nLength;
    EXPECT_EQ(frames[0], HostHeaderFrame(7, static_cast<uint32_t>(nLength)));
    size_t nOffset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
      EXPECT_EQ(frames[i + 1], DataBlockFrame(static_cast<uint32_t>(i), data.data() + nOffset, sizes[i]))
          << nLength << " block " << i;
      nOffset += sizes[i];
    }
    // The header and every block are written right after a purge of their own.
    EXPECT_EQ(m_channel.PurgesBeforeWrites(), std::vector<int>(frames.size(), 1)) << nLength;
    EXPECT_EQ(m_channel.UnclaimedBytes(), 0u) << nLength;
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
      m_channel.Play(script);
      int r = m_protocol.SendCommand(c.nCode, data.data(), 10);
      const auto& frames = m_channel.Frames();
      EXPECT_EQ(r, c.bStatusOneResends ? 0 : 1) << "code " << c.nCode;
      ASSERT_EQ(frames.size(), c.bStatusOneResends ? 3u : 2u) << "code " << c.nCode;
      if (c.bStatusOneResends) {
        EXPECT_EQ(frames[2], frames[1]) << "the same block, same index";
      }
    }
    // An answer for another command code is malformed. The right answer comes
    // only after the host's purge: a host that reads again without purging
    // times out and writes the block again.
    {
      std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}};
      if (c.bBadAnswerReadsAgain)
        script.push_back({18, {AtOnce(TerminalBlockAck(c.nCode + 1, 0)), AfterPurge(TerminalBlockAck(c.nCode, 0))}});
      else
        script.insert(script.end(), {{18, TerminalBlockAck(c.nCode + 1, 0)}, {18, TerminalBlockAck(c.nCode, 0)}});
      m_channel.Play(script);
      int r = m_protocol.SendCommand(c.nCode, data.data(), 10);
      const auto& frames = m_channel.Frames();
      EXPECT_EQ(r, 0) << "code " << c.nCode;
      ASSERT_EQ(frames.size(), c.bBadAnswerReadsAgain ? 2u : 3u) << "code " << c.nCode << ": no further write";
      if (!c.bBadAnswerReadsAgain) {
        EXPECT_EQ(frames[2], frames[1]);
      }
      EXPECT_EQ(m_channel.PurgeCount(), 3) << "code " << c.nCode << ": before the header, the block, and again";
      EXPECT_TRUE(m_channel.TimeOuts().empty()) << "code " << c.nCode;
    }
  }
}

// For code 12 a terminal gone while its answer is read again ends the transfer
// at once; the other codes find out at their next read or write.
TEST_F(SendTransfer, ClosedWhileReadingAgain) {
  std::vector<uint8_t> data = Payload(10);
  for (int nCode : {12, 8}) {
    m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {18, {AtOnce(TerminalBlockAck(nCode + 1, 0))}, true}});
    EXPECT_EQ(m_protocol.SendCommand(nCode, data.data(), 10), ERR_PORT_CLOSED) << "code " << nCode;
    EXPECT_EQ(m_channel.Frames().size(), nCode == 12 ? 2u : 3u)
        << "code " << nCode << ": only the other codes try the block again";
  }
}

TEST_F(SendTransfer, FiveSilentAnswersEndWith3008AfterFiveWrites) {
  std::vector<uint8_t> data = Payload(100);
  m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {108}, {108}, {108}, {108}, {108}});
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, data.data(), 100), ERR_RETRIES);
  const auto& frames = m_channel.Frames();
  EXPECT_TRUE(m_channel.Completed()) << "five writes of the block";
  ASSERT_EQ(frames.size(), 6u) << "no sixth write";
  EXPECT_EQ(frames[1], DataBlockFrame(0, data.data(), 100));
  for (size_t i = 2; i < frames.size(); ++i) EXPECT_EQ(frames[i], frames[1]);
  EXPECT_EQ(m_channel.TimeOuts(), std::vector<uint32_t>(5, READ_TIMEOUT_MS));
}

TEST_F(SendTransfer, PartialAnswerThenSilenceResendsAndDropsThePart) {
  std::vector<uint8_t> data = Payload(20);
  std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  std::vector<uint8_t> head(ack.begin(), ack.begin() + 3);
  std::vector<uint8_t> tail(ack.begin() + 3, ack.end());
  // Three bytes of an answer, then silence, and the rest after the time-out:
  // the purge before the resend drops the rest, and the resent block's answer
  // is read from its first byte, not appended to the part.
  m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {28, {AtOnce(head), AfterTimeOut(tail)}}, {28, ack}});
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, data.data(), 20), 0);
  const auto& frames = m_channel.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], frames[1]);
  EXPECT_EQ(m_channel.TimeOuts().size(), 1u);
}

TEST_F(SendTransfer, TerminalThatNeverAcceptsIsBounded) {
  std::vector<uint8_t> data = Payload(4);
  std::vector<CScriptStep> script = {{13, TerminalHeaderReply(1, 0)}};
  for (int i = 0; i < CTerminalProtocol::BLOCK_TRIES_MAX; ++i) script.push_back({12, TerminalBlockAck(CMD_FIRMWARE, 1)});
  m_channel.Play(script);
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, data.data(), 4), ERR_RETRIES);
  const auto& frames = m_channel.Frames();
  size_t nWrites = 0;
  while (nWrites + 1 < frames.size() && frames[nWrites + 1] == DataBlockFrame(0, data.data(), 4)) ++nWrites;
  EXPECT_EQ(nWrites, static_cast<size_t>(CTerminalProtocol::BLOCK_TRIES_MAX))
      << "status 1 is a successful read: the failure counter must not stop the host";
  EXPECT_EQ(frames.size(), nWrites + 1);
}

// The answer to block 0 comes twice in a row. The purge before block 1 drops
// the stale copy, so block 1 waits for its own answer, which ends the transfer.
TEST_F(SendTransfer, StaleAnswerIsDiscardedByThePurgeBeforeTheNextBlock) {
  std::vector<uint8_t> data = Payload(1100);
  const std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  std::vector<uint8_t> twice = ack;
  twice.insert(twice.end(), ack.begin(), ack.end());
  m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {1032, twice}, {84, TerminalBlockAck(CMD_FIRMWARE, 5)}});
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, data.data(), 1100), 5) << "block 1 took the copy for its answer";
  const auto& frames = m_channel.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2], DataBlockFrame(1, data.data() + 1024, 76));
}

// Code 9 is answered by a HeaderReply of nine bytes, whose result byte is not used.
TEST_F(SendTransfer, Code9ExchangeReadsANineByteHeaderReply) {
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
      // Here it is 0: a host that took eight bytes for the whole answer would
      // pass the check and take the late byte for its block's answer.
      {"ninth byte late", Code9Reply(0, 0), true},
  };
  std::vector<uint8_t> data = Payload(10);
  for (const CCase& c : cases) {
    ASSERT_EQ(c.reply.size(), 9u);
    std::vector<CReplyPiece> reply = {AtOnce(c.reply)};
    if (c.bNinthByteLate) {
      reply = {AtOnce(std::vector<uint8_t>(c.reply.begin(), c.reply.begin() + 8)),
               WhenAwaited(std::vector<uint8_t>(c.reply.begin() + 8, c.reply.end()))};
    }
    m_channel.Play({{13, reply}, {18, TerminalBlockAck(9, 0)}});
    EXPECT_EQ(m_protocol.SendCommand(9, data.data(), 10), 0) << c.pszName;
    const auto& frames = m_channel.Frames();
    ASSERT_EQ(frames.size(), 2u) << c.pszName;
    EXPECT_EQ(frames[0], HostHeaderFrame(9, 10)) << c.pszName;
    EXPECT_EQ(frames[1], DataBlockFrame(0, data.data(), 10)) << c.pszName;
  }
}

TEST_F(SendTransfer, EmptyTransferJudgesItsAnswer) {
  m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {8, TerminalBlockAck(CMD_FIRMWARE, 5)}});
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, nullptr, 0), 5);
  EXPECT_TRUE(m_channel.Completed());
}

// The header reply and block status mapped by SendCommand and DownloadData.
TEST_F(SendTransfer, ResultsOfSendCommandAndDownloadData) {
  struct CCase {
    const char* pszName;
    std::vector<CScriptStep> script;
    int nSendCommand;  // for code 12 through SendCommand
    int nDownloadData;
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
  std::vector<uint8_t> data = Payload(10);
  for (const CCase& c : cases) {
    m_channel.Play(c.script);
    EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, data.data(), 10), c.nSendCommand) << c.pszName;
    m_channel.Play(c.script);
    EXPECT_EQ(m_protocol.DownloadData(data.data(), 10), c.nDownloadData) << c.pszName;
    ASSERT_FALSE(m_channel.Frames().empty()) << c.pszName;
    EXPECT_EQ(m_channel.Frames()[0], HostHeaderFrame(CMD_FIRMWARE, 10)) << c.pszName;
    EXPECT_EQ(m_channel.Frames().size(), c.script.size()) << c.pszName << ": a block only after result 0";
  }
}

// A closed channel sends nothing; a write that fails ends the transfer with its error.
TEST_F(SendTransfer, ClosedChannelAndFailedWrites) {
  uint8_t ab[4] = {};
  m_channel.Play({});
  m_channel.SetOpen(false);
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, ab, 4), ERR_PORT_CLOSED);
  EXPECT_EQ(m_protocol.DownloadData(ab, 4), ERR_PORT_CLOSED);
  EXPECT_EQ(m_protocol.SendBlocks(CMD_FIRMWARE, ab, 4), ERR_PORT_CLOSED);
  EXPECT_TRUE(m_channel.Frames().empty());

  struct CCase {
    const char* pszName;
    size_t nFailingWrite;
    int32_t nError;
  };
  const std::vector<CCase> cases = {
      {"header, closed", 0, ERR_PORT_CLOSED},
      {"header, timed out", 0, ERR_WRITE_TIMEOUT},
      {"block, timed out", 1, ERR_WRITE_TIMEOUT},
      {"resent block, closed", 2, ERR_PORT_CLOSED},
  };
  for (const CCase& c : cases) {
    m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {12, TerminalBlockAck(CMD_FIRMWARE, 1)}});
    m_channel.FailWrite(c.nFailingWrite, c.nError);
    EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, ab, 4), c.nError) << c.pszName;
    EXPECT_EQ(m_channel.Frames().size(), c.nFailingWrite + 1) << c.pszName << ": nothing after the failed write";
  }
}

TEST_F(SendTransfer, HeaderReplyTimeOutIs3007) {
  m_channel.Play({{13}});
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, nullptr, 0), ERR_READ_TIMEOUT);
  ASSERT_EQ(m_channel.Frames().size(), 1u) << "no block after a header left unanswered";
  EXPECT_EQ(m_channel.Frames()[0], HostHeaderFrame(CMD_FIRMWARE, 0));
  // Each read waits as long as the protocol is told.
  EXPECT_EQ(m_channel.TimeOuts(), std::vector<uint32_t>{READ_TIMEOUT_MS});
  m_protocol.SetReadTimeout(250);
  m_channel.Play({{13}});
  EXPECT_EQ(m_protocol.SendCommand(CMD_FIRMWARE, nullptr, 0), ERR_READ_TIMEOUT);
  EXPECT_EQ(m_channel.TimeOuts(), std::vector<uint32_t>{250});
}

// How the transfer ended after the HeaderReply, for the reason a person is
// given: a refusal or a failing result is the terminal's word; a reply whose
// frame or checksum is wrong is no word at all. The result codes stay.
TEST_F(SendTransfer, ReportTellsAMalformedHeaderReplyFromARefusal) {
  auto With = [](std::vector<uint8_t> frame, size_t nIndex, uint8_t nValue) {
    frame[nIndex] = nValue;
    return frame;
  };
  struct CCase {
    const char* pszName;
    std::vector<uint8_t> reply;
    int nResult;
    CTransferReport::EEnd eEnd;
  };
  const std::vector<CCase> cases = {
      {"status 0", TerminalHeaderReply(0, 0), ERR_REFUSED, CTransferReport::END_HEADER_REFUSED},
      {"status 0 before a wrong checksum", With(TerminalHeaderReply(0, 0), 6, 0xEE), ERR_REFUSED,
       CTransferReport::END_HEADER_REFUSED},
      {"result 2", TerminalHeaderReply(1, 2), ERR_HEADER_RESULT_2, CTransferReport::END_HEADER_REFUSED},
      {"wrong checksum", Corrupt(TerminalHeaderReply(1, 0)), ERR_BAD_FRAME, CTransferReport::END_HEADER_MALFORMED},
      {"wrong opening marker", With(TerminalHeaderReply(1, 0), 0, 0x1C), ERR_BAD_FRAME,
       CTransferReport::END_HEADER_MALFORMED},
      {"wrong trailer", With(TerminalHeaderReply(1, 0), 5, 0x02), ERR_BAD_FRAME, CTransferReport::END_HEADER_MALFORMED},
  };
  std::vector<uint8_t> data = Payload(10);
  for (const CCase& c : cases) {
    m_channel.Play({{13, c.reply}});
    EXPECT_EQ(m_protocol.DownloadData(data.data(), 10), c.nResult) << c.pszName;
    EXPECT_EQ(m_protocol.GetReport().m_eEnd, c.eEnd) << c.pszName;
    EXPECT_EQ(m_channel.Frames().size(), 1u) << c.pszName << ": no block";
  }
}

// Each answer that does not come is told to the observer with the tries used
// up, so that a person sees the host wait; an answer that comes is not.
TEST_F(SendTransfer, ObserverHearsOfEachMissedAnswer) {
  struct CRecorder : CTransferObserver {
    void OnTransferStart(int, uint32_t) override {}
    void OnBlockWritten(bool) override {}
    void OnBlockAccepted(uint32_t) override {}
    void OnAnswerMissed(int nFailures, int nFailuresMax) override { m_missed.emplace_back(nFailures, nFailuresMax); }
    std::vector<std::pair<int, int>> m_missed;
  };
  std::vector<uint8_t> data = Payload(10);
  const std::vector<uint8_t> ack = TerminalBlockAck(CMD_FIRMWARE, 0);
  {
    CRecorder recorder;
    m_protocol.SetObserver(&recorder);
    m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {18}, {18}, {18, ack}});
    EXPECT_EQ(m_protocol.DownloadData(data.data(), 10), 0);
    EXPECT_EQ(recorder.m_missed, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}}));
  }
  {
    CRecorder recorder;
    m_protocol.SetObserver(&recorder);
    m_channel.Play({{13, TerminalHeaderReply(1, 0)}, {18}, {18}, {18}, {18}, {18}});
    EXPECT_EQ(m_protocol.DownloadData(data.data(), 10), ERR_RETRIES);
    EXPECT_EQ(recorder.m_missed, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}, {4, 5}, {5, 5}}));
  }
  {
    CRecorder recorder;
    m_protocol.SetObserver(&recorder);
    m_channel.Play({{13}});
    EXPECT_EQ(m_protocol.DownloadData(data.data(), 10), ERR_READ_TIMEOUT);
    EXPECT_EQ(recorder.m_missed, (std::vector<std::pair<int, int>>{{1, 1}})) << "the header has one try";
  }
  m_protocol.SetObserver(nullptr);
}

}  // namespace
