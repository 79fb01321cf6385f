// The terminal's replies as the host takes them: the frame checks on any
// bytes, and the reply and send transfers over a scripted terminal whose
// frames, splits, late pieces and hang-ups come from the fuzzer. Its reads
// time out at once, so that a silence costs nothing.
//
// Properties: each check's verdict is the one the frame's bytes call for; a
// transfer reports success only when the terminal's last reply was an
// accepting one (a BlockAck of status 0 for a send, a sound last DataBlock
// for a receive) and the host's frames were the transfer's own; every read
// waits the protocol's time-out; every transfer ends within a bounded number
// of reads.

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/QuietObserver.h"
#include "protocol/Frames.h"
#include "protocol/ResultCodes.h"
#include "protocol/TerminalProtocol.h"
#include "support/FrameBuilders.h"
#include "support/ScriptedChannel.h"

namespace {

// Every byte the host read, in order, besides the script's own bookkeeping.
class CRecordingChannel : public CScriptedChannel {
 public:
  int ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t nTimeoutMs) override {
    ++m_nReads;
    const int r = CScriptedChannel::ReadTimed(pDest, nMax, pCount, nTimeoutMs);
    if (r == 0) m_abRead.insert(m_abRead.end(), pDest, pDest + *pCount);
    return r;
  }
  std::vector<uint8_t> m_abRead;
  size_t m_nReads = 0;
};

// No transfer of the lengths fuzzed here reads this often: 5 blocks, each
// at most BLOCK_TRIES_MAX writes with a few reads each.
constexpr size_t READS_MAX = 20000;

bool SumHolds(const uint8_t* p, size_t nCount) { return Sum16(p, nCount) == LoadLe16(p + nCount); }

// The verdicts the frame checks must give, worked out from the bytes alone.
void CheckFrameChecks(CFuzzInput& input) {
  const int nCode = input.Byte();
  const uint32_t nCount = input.Le16() % (DATA_BLOCK_MAX + 1);
  uint8_t ab[DATA_BLOCK_MAX] = {};
  const std::vector<uint8_t> bytes = input.Rest();
  if (!bytes.empty()) std::memcpy(ab, bytes.data(), bytes.size() < sizeof ab ? bytes.size() : sizeof ab);

  // BlockAck.
  const bool bAck = ab[0] == FRAME_STX && ab[1] == nCode && ab[3] == FRAME_STX && SumHolds(ab, 4);
  FUZZ_CHECK(CTerminalProtocol::CheckReply(1, nCode, ab) == (bAck ? ab[2] : ERR_BAD_FRAME));

  // HeaderReply, 8 bytes, 9 for code 9; the status is looked at before the trailer.
  const size_t k = nCode == 9 ? 5 : 4;
  int nHeader;
  if (ab[0] != FRAME_ESC || ab[1] != FRAME_STX)
    nHeader = ERR_BAD_FRAME;
  else if (ab[2] == 0)
    nHeader = ERR_REFUSED;
  else if (ab[k] != FRAME_STX || ab[k + 1] != FRAME_ESC || !SumHolds(ab, k + 2))
    nHeader = ERR_BAD_FRAME;
  else
    nHeader = nCode == 9 ? 0 : ab[3];
  FUZZ_CHECK(CTerminalProtocol::CheckReply(0, nCode, ab) == nHeader);

  // The terminal's header frame of a reply transfer.
  CScriptedChannel channel;
  CTerminalProtocol protocol(channel);
  const bool bFrame = ab[0] == FRAME_ESC && ab[1] == FRAME_STX && ab[9] == FRAME_STX && ab[10] == FRAME_ESC &&
                      SumHolds(ab, 11);
  const int r = protocol.CheckReplyHeader(ab);
  FUZZ_CHECK(r == (!bFrame ? ERR_BAD_FRAME : ab[2] == 0 ? ERR_REFUSED : 0));
  if (r == 0) {
    FUZZ_CHECK(protocol.GetReplyKind() == ab[4]);
    FUZZ_CHECK(protocol.GetReplyLength() == LoadLe32(ab + 5));
  }

  // A DataBlock of nCount bytes, as block 0 of a transfer.
  const bool bBlock = nCount >= DATA_BLOCK_OVERHEAD && ab[0] == FRAME_STX && ab[nCount - 3] == FRAME_STX &&
                      SumHolds(ab, nCount - 2) && LoadLe32(ab + 1) == 0;
  FUZZ_CHECK(protocol.CheckBlock(ab, nCount) == (bBlock ? 0 : ERR_BAD_FRAME));
  const uint8_t* pBlock = protocol.GetBlock();
  const size_t nPayload = bBlock ? nCount - DATA_BLOCK_OVERHEAD : 0;
  FUZZ_CHECK(std::memcmp(pBlock, ab + 5, nPayload) == 0);
  for (size_t i = nPayload; i < BLOCK_PAYLOAD_MAX; ++i) FUZZ_CHECK(pBlock[i] == 0);
}

// The terminal's side as the fuzzer writes it: steps due after so many bytes
// of the host's, each with up to three pieces arriving as they say.
std::vector<CScriptStep> ReadScript(CFuzzInput& input) {
  static constexpr size_t EXPECTS[16] = {0, 1, 6, 8, 9, 13, 14, 25, 32, 72, 520, 1031, 1032, 1033, 2064, 30};
  std::vector<CScriptStep> script;
  while (!input.Empty() && script.size() < 64) {
    const uint8_t nHead = input.Byte();
    std::vector<CReplyPiece> pieces;
    const int nPieces = (nHead >> 4) & 3;
    for (int i = 0; i < nPieces; ++i) {
      const EArrival eArrival = static_cast<EArrival>(input.Byte() % 4);
      pieces.push_back(CReplyPiece{input.Run(), eArrival});
    }
    script.emplace_back(EXPECTS[nHead & 15], std::move(pieces), (nHead & 0x40) != 0);
  }
  return script;
}

// The frames the host wrote for a sending transfer of (nCode, data) are its
// own: the header first, then DataBlocks of the transfer, in order.
void CheckSentFrames(const CRecordingChannel& channel, int nCode, const std::vector<uint8_t>& data, size_t nFirst,
                     size_t nEnd, uint32_t& nLastIndex) {
  const std::vector<std::vector<uint8_t>>& frames = channel.Frames();
  FUZZ_CHECK(nFirst < nEnd && nEnd <= frames.size());
  FUZZ_CHECK(frames[nFirst] == HostHeaderFrame(nCode, static_cast<uint32_t>(data.size())));
  nLastIndex = 0;
  for (size_t i = nFirst + 1; i < nEnd; ++i) {
    const std::vector<uint8_t>& frame = frames[i];
    FUZZ_CHECK(frame.size() >= DATA_BLOCK_OVERHEAD);
    const uint32_t nIndex = LoadLe32(frame.data() + 1);
    FUZZ_CHECK(nIndex >= nLastIndex && static_cast<uint64_t>(nIndex) * BLOCK_PAYLOAD_MAX <= data.size());
    const size_t nOffset = static_cast<size_t>(nIndex) * BLOCK_PAYLOAD_MAX;
    const size_t nPayload = std::min<size_t>(data.size() - nOffset, BLOCK_PAYLOAD_MAX);
    FUZZ_CHECK(frame == DataBlockFrame(nIndex, data.data() + nOffset, nPayload));
    nLastIndex = nIndex;
  }
}

void CheckSend(CFuzzInput& input) {
  static constexpr int CODES[8] = {4, 8, 9, 10, 11, 12, 12, 3};
  const int nCode = CODES[input.Byte() % 8];
  std::vector<uint8_t> data(input.Le16() % (4 * BLOCK_PAYLOAD_MAX + 10));
  const uint8_t nSeed = input.Byte();
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(nSeed + i * 31);
  CRecordingChannel channel;
  channel.Play(ReadScript(input));
  CTerminalProtocol protocol(channel);
  CQuietObserver quiet;
  protocol.SetObserver(&quiet);
  const uint32_t nLength = static_cast<uint32_t>(data.size());
  const int r = nCode == CMD_FIRMWARE ? protocol.DownloadData(data.data(), nLength)
                                      : protocol.SendCommand(nCode, data.data(), nLength);
  FUZZ_CHECK(channel.m_nReads <= READS_MAX);
  for (uint32_t nTimeout : channel.TimeOuts()) FUZZ_CHECK(nTimeout == READ_TIMEOUT_MS);
  const CTransferReport& report = protocol.GetReport();
  FUZZ_CHECK((r == 0) == (report.m_eEnd == CTransferReport::END_DONE));
  if (r != 0) return;
  const uint32_t nBlocks = nLength == 0 ? 1 : (nLength + BLOCK_PAYLOAD_MAX - 1) / BLOCK_PAYLOAD_MAX;
  FUZZ_CHECK(report.m_nBlocksAccepted == nBlocks);
  uint32_t nLastIndex = 0;
  CheckSentFrames(channel, nCode, data, 0, channel.Frames().size(), nLastIndex);
  FUZZ_CHECK(nLastIndex == nBlocks - 1);
  // The terminal's last reply accepted the last block.
  const std::vector<uint8_t>& read = channel.m_abRead;
  FUZZ_CHECK(read.size() >= BLOCK_ACK_SIZE);
  const std::vector<uint8_t> last(read.end() - BLOCK_ACK_SIZE, read.end());
  FUZZ_CHECK(last == TerminalBlockAck(nCode, 0));
}

// After a reply transfer that succeeded: the host's last frame accepted a
// block, and the last bytes it read were that block, sound.
void CheckReceived(const CRecordingChannel& channel, const CTerminalProtocol& protocol) {
  FUZZ_CHECK(protocol.GetReplyKind() == REPLY_KIND_DATA || protocol.GetReplyKind() == REPLY_KIND_DISCARD);
  FUZZ_CHECK(!channel.Frames().empty());
  FUZZ_CHECK(channel.Frames().back() == HostBlockAck(protocol.GetReplyKind(), 0));
  const uint32_t nLength = protocol.GetReplyLength();
  FUZZ_CHECK(nLength <= CTerminalProtocol::REPLY_LENGTH_MAX);
  const uint32_t nBlocks = nLength == 0 ? 1 : (nLength + BLOCK_PAYLOAD_MAX - 1) / BLOCK_PAYLOAD_MAX;
  FUZZ_CHECK(static_cast<uint32_t>(protocol.GetBlockCount()) == nBlocks);
  const uint32_t nPayload = nLength == 0 ? 0 : nLength - (nBlocks - 1) * BLOCK_PAYLOAD_MAX;
  const std::vector<uint8_t>& read = channel.m_abRead;
  FUZZ_CHECK(read.size() >= nPayload + DATA_BLOCK_OVERHEAD);
  const std::vector<uint8_t> last(read.end() - (nPayload + DATA_BLOCK_OVERHEAD), read.end());
  FUZZ_CHECK(last == DataBlockFrame(static_cast<uint32_t>(protocol.GetBlockCount() - 1), last.data() + 5, nPayload));
  if (protocol.GetReplyKind() != REPLY_KIND_DATA) return;
  const std::vector<uint8_t>* pData = protocol.GetReplyData();
  FUZZ_CHECK(pData != nullptr && pData->size() == nLength);
  FUZZ_CHECK(std::equal(last.begin() + 5, last.end() - 3, pData->end() - nPayload));
}

void CheckReceive(CFuzzInput& input) {
  CRecordingChannel channel;
  channel.Play(ReadScript(input));
  CTerminalProtocol protocol(channel);
  CQuietObserver quiet;
  protocol.SetObserver(&quiet);
  const int r = protocol.ReceiveTransfer();
  FUZZ_CHECK(channel.m_nReads <= READS_MAX);
  for (uint32_t nTimeout : channel.TimeOuts()) FUZZ_CHECK(nTimeout == READ_TIMEOUT_MS);
  if (r == 0) CheckReceived(channel, protocol);
}

void CheckTimeStamp(CFuzzInput& input) {
  CRecordingChannel channel;
  channel.Play(ReadScript(input));
  CTerminalProtocol protocol(channel);
  CQuietObserver quiet;
  protocol.SetObserver(&quiet);
  const int r = protocol.SendTimeStamp("20270104183319");
  FUZZ_CHECK(channel.m_nReads <= 2 * READS_MAX);
  for (uint32_t nTimeout : channel.TimeOuts()) FUZZ_CHECK(nTimeout == READ_TIMEOUT_MS);
  // A channel closed from the start takes no frame at all.
  if (!channel.Frames().empty())
    FUZZ_CHECK(channel.Frames().front() == HostHeaderFrame(CMD_REQUEST, TIME_STAMP_RECORD_SIZE));
  if (!protocol.TimeStampAnswered()) return;
  CheckReceived(channel, protocol);
  const std::vector<uint8_t>* pData = protocol.GetReplyData();
  const bool bFirst = protocol.GetReplyKind() == REPLY_KIND_DATA && protocol.GetReplyLength() > 0;
  FUZZ_CHECK(r == (bFirst ? (*pData)[0] : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  CFuzzInput input(pData, nSize);
  switch (input.Byte() % 4) {
    case 0: CheckFrameChecks(input); break;
    case 1: CheckReceive(input); break;
    case 2: CheckSend(input); break;
    default: CheckTimeStamp(input); break;
  }
  return 0;
}
