// Seeded random terminal input: the frame checks and the reply transfer must
// never crash, and must end with the result a correct host would reach.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"
#include "support/ScriptedChannel.h"

namespace {

TEST(ProtocolFuzz, FrameChecksTakeAnyBytes) {
  // The fixed seed repeats the same bytes on each run with the same standard library, so a failing
  // round can be reproduced.
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  CScriptedChannel channel;
  CTerminalProtocol protocol(channel);
  uint8_t ab[DATA_BLOCK_MAX];
  for (int i = 0; i < 20000; ++i) {
    for (uint8_t& b : ab) b = static_cast<uint8_t>(byte(rng));
    // Bias towards the markers so that the later checks are reached too.
    ab[0] = i % 2 ? FRAME_ESC : FRAME_STX;
    ab[1] = FRAME_STX;
    int nCode = byte(rng) % 14;
    // The first argument decides whether a refusal is a possible result: with 0 ERR_REFUSED is
    // accepted here, with 1 below it is not.
    int r = CTerminalProtocol::CheckReply(0, nCode, ab);
    EXPECT_TRUE((r >= 0 && r <= 255) || r == ERR_REFUSED || r == ERR_BAD_FRAME) << r;
    r = CTerminalProtocol::CheckReply(1, nCode, ab);
    EXPECT_TRUE((r >= 0 && r <= 255) || r == ERR_BAD_FRAME) << r;
    r = protocol.CheckReplyHeader(ab);
    EXPECT_TRUE(r == 0 || r == ERR_REFUSED || r == ERR_BAD_FRAME) << r;
    uint32_t nCount = static_cast<uint32_t>(rng() % (DATA_BLOCK_MAX + 20));
    // The count is cut to the size of ab. Of the DATA_BLOCK_MAX + 20 possible draws, 20 end up as
    // a full block.
    r = protocol.CheckBlock(ab, nCount <= DATA_BLOCK_MAX ? nCount : DATA_BLOCK_MAX);
    EXPECT_TRUE(r == 0 || r == ERR_BAD_FRAME) << r;
  }
}

// One random reply transfer: the terminal's frames, and the result and data
// that a correct host ends with.
struct CFuzzCase {
  std::vector<CScriptStep> script;
  int nExpected = 0;
  std::vector<uint8_t> data;
  bool bStores = false;
};

CFuzzCase MakeCase(std::mt19937& rng) {
  auto Chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto RandomBytes = [&](size_t n) {
    std::vector<uint8_t> bytes(n);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
  };
  CFuzzCase c;
  if (Chance(0.1)) {
    // A step's number is how many answer bytes the terminal waits for before it sends the step's
    // frame. The lone {8} sends nothing and only waits for the header answer.
    c.script = {{0, RandomBytes(13)}, {8}};
    c.nExpected = ERR_BAD_FRAME;
    return c;
  }
  if (Chance(0.1)) {
    c.script = {{0, TerminalHeaderFrame(0, 4, 10)}, {8}};
    c.nExpected = ERR_REFUSED;
    return c;
  }
  // About 60% are kind 4, 24% kind 8, and the other 16% any byte value, which can again be 4 or 8.
  int nKind = Chance(0.6) ? 4 : Chance(0.6) ? 8 : static_cast<int>(rng() % 256);
  uint32_t nLength = static_cast<uint32_t>(rng() % 3500);
  if (nKind == 4 && Chance(0.05)) {
    c.script = {{0, TerminalHeaderFrame(1, 4, CTerminalProtocol::REPLY_LENGTH_MAX + 1 + rng() % 1000)}, {8}};
    c.nExpected = ERR_REPLY_TOO_LARGE;
    return c;
  }
  c.data = RandomBytes(nLength);
  c.script = {{0, TerminalHeaderFrame(1, nKind, nLength)}};
  size_t nAnswer = 8;  // the host's header reply comes first, then a block ack for each block
  uint32_t nOffset = 0;
  uint32_t nIndex = 0;
  int nTries = 0;
  // The end is tested after a block is added, so a length of 0 still sends one empty block.
  for (;;) {
    uint32_t n = std::min<uint32_t>(nLength - nOffset, BLOCK_PAYLOAD_MAX);
    std::vector<uint8_t> block = DataBlockFrame(nIndex, c.data.data() + nOffset, n);
    bool bGood = Chance(0.75);
    if (!bGood) {
      // Both ways keep the block's size, so it arrives complete but wrong. The XOR mask is 1 to
      // 255, never 0, so the chosen byte really changes.
      if (Chance(0.5))
        block = RandomBytes(block.size());
      else
        block[rng() % block.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    c.script.push_back({nAnswer, block});
    nAnswer = BLOCK_ACK_SIZE;
    // Damage counts before the kind does: five bad copies of the first block give ERR_RETRIES even
    // for an unknown kind. Until then offset and index stay put, so the next pass sends the same
    // block again.
    if (!bGood) {
      if (++nTries >= 5) {
        c.nExpected = ERR_RETRIES;
        break;
      }
      continue;
    }
    if (nKind != 4 && nKind != 8) {
      c.nExpected = ERR_BAD_REPLY_KIND;
      break;
    }
    nTries = 0;
    nOffset += n;
    ++nIndex;
    if (nOffset == nLength) {
      c.nExpected = 0;
      c.bStores = nKind == 4;
      break;
    }
  }
  // Waits for the answer to the last block; without this step Completed() could not tell that it
  // was written.
  c.script.push_back({BLOCK_ACK_SIZE});
  return c;
}

TEST(ProtocolFuzz, ReplyTransferEndsAsACorrectHostWould) {
  std::mt19937 rng(7);
  CScriptedChannel channel;
  // One protocol object runs all the cases, so state left by a failed transfer would show in the
  // next one.
  CTerminalProtocol protocol(channel);
  for (int i = 0; i < 80; ++i) {
    CFuzzCase c = MakeCase(rng);
    channel.Play(c.script);
    int r = protocol.ReceiveTransfer();
    ASSERT_EQ(r, c.nExpected) << "case " << i;
    EXPECT_TRUE(channel.Completed()) << "case " << i << ": every answer written";
    if (c.bStores) {
      ASSERT_NE(protocol.GetReplyData(), nullptr);
      EXPECT_EQ(*protocol.GetReplyData(), c.data) << "case " << i;
    }
  }
}

}  // namespace
