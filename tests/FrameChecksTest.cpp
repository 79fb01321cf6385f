// The frame checks and the frames the host builds, against the worked examples.
#include <gtest/gtest.h>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"
#include "support/ScriptedChannel.h"

namespace {

// One call of CheckReply and its outcome. nFlag 0 has the frame read as a header reply, 1 as a
// block acknowledgement. nExpected is either the terminal's own result or status byte passed
// through, or one of the ERR_ codes.
struct CReplyCase {
  const char* pszName;
  int nFlag;
  int nCode;
  std::vector<uint8_t> frame;
  int nExpected;
};

// Works on a copy, so a frame can be spoiled several ways and still be used intact afterwards. The
// checksum is left as it was; nAt must lie inside the frame.
std::vector<uint8_t> Corrupt(std::vector<uint8_t> frame, size_t nAt, uint8_t nValue) {
  frame[nAt] = nValue;
  return frame;
}

// Byte 3 of a terminal's HeaderFrame set to nValue, with the checksum made right again.
std::vector<uint8_t> WithByte3(std::vector<uint8_t> frame, uint8_t nValue) {
  frame[3] = nValue;
  // The sum covers bytes 0 to 10 and is stored in bytes 11 and 12, so byte 3 has to be set first.
  // With a stale sum the frame would be rejected for its checksum and show nothing about byte 3.
  StoreLe16(frame.data() + 11, Sum16(frame.data(), 11));
  return frame;
}

TEST(FrameChecks, CheckReplyTable) {
  std::vector<uint8_t> code9 = {0x1B, 0x02, 0x01, 0x55, 0x66, 0x02, 0x1B};
  // Taken before the two push_backs, which would otherwise be summed too. The seven bytes add up
  // to 0xF6, so F6 00 is appended, low byte first.
  uint16_t nSum9 = Sum16(code9.data(), code9.size());
  code9.push_back(static_cast<uint8_t>(nSum9));
  code9.push_back(static_cast<uint8_t>(nSum9 >> 8));

  // The rows pin the order of the checks: a wrong opening marker wins over status 0, but status 0
  // wins over a wrong trailer or checksum. Code 12 + 256 has 12 as its low byte, so comparing only
  // that byte would wrongly match.
  const std::vector<CReplyCase> cases = {
      {"accepted header reply", 0, 12, TerminalHeaderReply(1, 0), 0},
      {"result byte passed on", 0, 12, TerminalHeaderReply(1, 2), 2},
      {"result 255 passed on", 0, 4, TerminalHeaderReply(7, 255), 255},
      {"status 0 before a wrong checksum", 0, 12, Corrupt(TerminalHeaderReply(0, 0), 6, 0xEE), ERR_REFUSED},
      {"status 0 before a wrong trailer", 0, 12, Corrupt(TerminalHeaderReply(0, 0), 4, 0x00), ERR_REFUSED},
      {"wrong opening marker", 0, 12, Corrupt(TerminalHeaderReply(0, 0), 0, 0x1C), ERR_BAD_FRAME},
      {"wrong checksum", 0, 12, Corrupt(TerminalHeaderReply(1, 0), 7, 0x01), ERR_BAD_FRAME},
      {"wrong trailer", 0, 12, Corrupt(TerminalHeaderReply(1, 0), 5, 0x02), ERR_BAD_FRAME},
      {"code 9: nine bytes, result not used", 0, 9, code9, 0},
      {"code 9: eight-byte form is malformed", 0, 9, TerminalHeaderReply(1, 0), ERR_BAD_FRAME},
      {"ack accepted", 1, 12, TerminalBlockAck(12, 0), 0},
      {"ack status passed on", 1, 12, TerminalBlockAck(12, 7), 7},
      {"ack for another command code", 1, 12, TerminalBlockAck(4, 0), ERR_BAD_FRAME},
      {"ack code above 255 never matches", 1, 12 + 256, TerminalBlockAck(12, 0), ERR_BAD_FRAME},
      {"ack wrong checksum", 1, 12, Corrupt(TerminalBlockAck(12, 0), 4, 0x11), ERR_BAD_FRAME},
      {"ack wrong closing marker", 1, 12, Corrupt(TerminalBlockAck(12, 0), 3, 0x03), ERR_BAD_FRAME},
  };
  for (const CReplyCase& c : cases)
    EXPECT_EQ(CTerminalProtocol::CheckReply(c.nFlag, c.nCode, c.frame.data()), c.nExpected) << c.pszName;
  // The worked example of an accepting BlockAck for code 12.
  const uint8_t abAck[] = {0x02, 0x0C, 0x00, 0x02, 0x10, 0x00};
  EXPECT_EQ(CTerminalProtocol::CheckReply(1, 12, abAck), 0);
}

TEST(FrameChecks, CheckReplyHeaderSetsKindAndLength) {
  struct CCase {
    const char* pszName;
    std::vector<uint8_t> frame;
    int nExpected;
    int nKind;
  };
  // Unlike CheckReply, the checksum is judged before the status here: a refusal counts as one
  // (kind 1) only when its sum is right, and a malformed frame gives kind 0.
  const std::vector<CCase> cases = {
      {"accepted", TerminalHeaderFrame(1, 4, 0x01020304), 0, 4},
      {"any nonzero status accepts", TerminalHeaderFrame(9, 200, 5), 0, 200},
      {"refused with a good checksum", TerminalHeaderFrame(0, 4, 5), ERR_REFUSED, 1},
      {"refused with a wrong checksum is malformed", Corrupt(TerminalHeaderFrame(0, 4, 5), 11, 0), ERR_BAD_FRAME, 0},
      {"wrong marker", Corrupt(TerminalHeaderFrame(1, 4, 5), 10, 0x02), ERR_BAD_FRAME, 0},
      {"byte 3 not examined", WithByte3(TerminalHeaderFrame(1, 8, 0x01020304), 0x77), 0, 8},
  };
  for (const CCase& c : cases) {
    // A new protocol for each row, so a kind left by the row before cannot satisfy the check.
    CScriptedChannel channel;
    CTerminalProtocol protocol(channel);
    EXPECT_EQ(protocol.CheckReplyHeader(c.frame.data()), c.nExpected) << c.pszName;
    EXPECT_EQ(protocol.GetReplyKind(), c.nKind) << c.pszName;
    if (c.nExpected == 0) {
      EXPECT_EQ(protocol.GetReplyLength(), LoadLe32(c.frame.data() + 5)) << c.pszName;
    }
  }
}

TEST(FrameChecks, CheckBlockAndTheSum16Wrap) {
  // 1024 bytes of 0xFF and the two 0x02 markers add up to 261124; modulo 65536 that is 64516, or
  // 0xFC04, stored as 04 FC.
  std::vector<uint8_t> payload(1024, 0xFF);
  std::vector<uint8_t> block = DataBlockFrame(0, payload.data(), payload.size());
  ASSERT_EQ(block.size(), 1032u);
  EXPECT_EQ(block[1030], 0x04);
  EXPECT_EQ(block[1031], 0xFC);

  CScriptedChannel channel;
  CTerminalProtocol protocol(channel);
  // The length passed is that of the whole frame: 1032 less 8 bytes of framing leaves a payload of
  // 1024.
  EXPECT_EQ(protocol.CheckBlock(block.data(), 1032), 0);
  EXPECT_EQ(protocol.GetBlock()[1023], 0xFF);

  const std::vector<uint8_t> empty = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00};
  EXPECT_EQ(DataBlockFrame(0, nullptr, 0), empty);
  EXPECT_EQ(protocol.CheckBlock(empty.data(), 8), 0);

  // A correct block with the index of the block before it.
  uint8_t abPayload[3] = {1, 2, 3};
  std::vector<uint8_t> stale = DataBlockFrame(0, abPayload, 3);
  std::vector<uint8_t> next = DataBlockFrame(1, abPayload, 3);
  // Two blocks have been accepted by now and index 0 is still expected: CheckBlock by itself does
  // not move on to the next index.
  EXPECT_EQ(protocol.CheckBlock(next.data(), 11), ERR_BAD_FRAME);  // expects index 0
  EXPECT_EQ(protocol.CheckBlock(Corrupt(stale, 0, 0x03).data(), 11), ERR_BAD_FRAME);
  EXPECT_EQ(protocol.CheckBlock(Corrupt(stale, 8, 0x00).data(), 11), ERR_BAD_FRAME);
  EXPECT_EQ(protocol.CheckBlock(Corrupt(stale, 10, 0x55).data(), 11), ERR_BAD_FRAME);
  // The rejected blocks before it changed nothing: the intact one is still accepted under index 0.
  EXPECT_EQ(protocol.CheckBlock(stale.data(), 11), 0);
  EXPECT_EQ(protocol.GetBlock()[2], 3);
  EXPECT_EQ(protocol.GetBlock()[3], 0);  // cleared beyond the payload
}

TEST(FrameChecks, FramesTheHostWritesMatchTheWorkedExamples) {
  CScriptedChannel channel;
  CTerminalProtocol protocol(channel);

  // The header of a time-stamp request: code 4, 17 bytes.
  channel.Play({{13, TerminalHeaderReply(1, 0)}});
  // The length 17 goes out as 11 00 00 00, and the eleven bytes before the checksum add up to
  // 0x50.
  EXPECT_EQ(protocol.ExchangeHeader(CMD_REQUEST, 17), 0);
  ASSERT_EQ(channel.Frames().size(), 1u);
  EXPECT_EQ(channel.Frames()[0],
            std::vector<uint8_t>({0x1B, 0x02, 0x01, 0x00, 0x04, 0x11, 0x00, 0x00, 0x00, 0x02, 0x1B, 0x50, 0x00}));

  // The host's answers in a reply transfer.
  struct CAnswer {
    int nKind;
    int nFlag;
    int nValue;
    std::vector<uint8_t> frame;
  };
  // With flag 0 the kind and value are bytes 2 and 3 of eight; with flag 1 they are bytes 1 and 2
  // of six. Kind 1 sends 0 in the value's place even when 1 is passed. Its checksum then equals
  // that of kind 0 with value 1, 0x3B, so only the whole frame tells them apart.
  const std::vector<CAnswer> answers = {
      {4, 0, 0, {0x1B, 0x02, 0x04, 0x00, 0x02, 0x1B, 0x3E, 0x00}},
      {8, 0, 0, {0x1B, 0x02, 0x08, 0x00, 0x02, 0x1B, 0x42, 0x00}},
      {0, 0, 1, {0x1B, 0x02, 0x00, 0x01, 0x02, 0x1B, 0x3B, 0x00}},
      {1, 0, 1, {0x1B, 0x02, 0x01, 0x00, 0x02, 0x1B, 0x3B, 0x00}},
      {4, 1, 0, {0x02, 0x04, 0x00, 0x02, 0x08, 0x00}},
      {4, 1, 1, {0x02, 0x04, 0x01, 0x02, 0x09, 0x00}},
  };
  for (const CAnswer& a : answers) {
    // SendAnswer takes no kind: it answers the one the last CheckReplyHeader left in the protocol,
    // so each row first feeds it a header. Kind 1 comes from a refusal, hence status 0.
    std::vector<uint8_t> header = TerminalHeaderFrame(a.nKind == 1 ? 0 : 1, a.nKind, 0);
    if (a.nKind == 0) header[0] = 0;  // malformed: the kind becomes 0
    protocol.CheckReplyHeader(header.data());
    ASSERT_EQ(protocol.GetReplyKind(), a.nKind);
    // Nothing is scripted to come back, and Frames() must then hold this answer alone, without
    // those of earlier rows.
    channel.Play({});
    EXPECT_EQ(protocol.SendAnswer(a.nFlag, a.nValue), 0);
    EXPECT_EQ(channel.Frames(), std::vector<std::vector<uint8_t>>{a.frame})
        << "kind " << a.nKind << " flag " << a.nFlag;
  }
}

}  // namespace
