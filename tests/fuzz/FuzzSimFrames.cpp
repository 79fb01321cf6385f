// The simulator's side of the protocol (CTerminalSim) taking the host's
// frames from the fuzzer: over its serial channel as a byte stream in pieces
// of the fuzzer's size, or over its USB channel as output reports with any
// length byte; the terminal's faults and its reply's kind and length chosen
// too. The line closes once the fuzzer's bytes are used up, so that no wait
// outlasts them.
//
// Properties: every session ends; what a session reports holds together
// (the firmware it kept no longer than announced, whole only at that length,
// its sum the sum of its bytes, the time stamp at most 14 characters, the
// deviations bounded); and a healthy terminal writes only well-formed frames:
// HeaderReplies, BlockAcks, its reply's header and DataBlocks, checksums right.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "protocol/Frames.h"
#include "sim/HidSimChannel.h"
#include "sim/SimChannel.h"
#include "sim/SimConfig.h"
#include "sim/SimSessionResult.h"
#include "sim/TerminalSim.h"

namespace {

// The host's bytes as a serial line gives them: pieces of at most m_nPiece.
class CFuzzLine : public CSimChannel {
 public:
  CFuzzLine(std::vector<uint8_t> bytes, size_t nPiece) : m_abBytes(std::move(bytes)), m_nPiece(nPiece) {}
  ssize_t Read(uint8_t* pBuffer, size_t nMax, int) override {
    if (m_nAt == m_abBytes.size()) return -1;
    const size_t n = std::min({nMax, m_nPiece, m_abBytes.size() - m_nAt});
    std::memcpy(pBuffer, m_abBytes.data() + m_nAt, n);
    m_nAt += n;
    return static_cast<ssize_t>(n);
  }
  bool Write(const uint8_t* pBytes, size_t nCount) override {
    m_frames.emplace_back(pBytes, pBytes + nCount);
    return true;
  }
  std::vector<std::vector<uint8_t>> m_frames;  // each write, one frame

 private:
  std::vector<uint8_t> m_abBytes;
  size_t m_nPiece;
  size_t m_nAt = 0;
};

// The host's output reports as the USB channel takes them, one more each
// time the terminal finds nothing to read; its frames back, taken apart.
class CFuzzUsb : public CSimChannel {
 public:
  explicit CFuzzUsb(std::vector<CHidSimChannel::CReport> reports) : m_reports(std::move(reports)) {}
  ssize_t Read(uint8_t* pBuffer, size_t nMax, int) override {
    for (;;) {
      const ssize_t n = m_channel.Read(pBuffer, nMax, -1);
      if (n != 0) return n;
      if (m_nNext == m_reports.size()) return -1;
      uint8_t abReport[HID_REPORT_SIZE];
      std::copy(m_reports[m_nNext].begin(), m_reports[m_nNext].end(), abReport);
      ++m_nNext;
      m_channel.HostWriteReport(abReport);
    }
  }
  bool Write(const uint8_t* pBytes, size_t nCount) override {
    if (!m_channel.Write(pBytes, nCount)) return false;
    std::vector<uint8_t> frame;
    uint8_t abReport[HID_REPORT_SIZE];
    while (m_channel.HostReadReport(abReport, 0) == HID_IO_DONE) {
      FUZZ_CHECK(abReport[0] == 0 && abReport[1] >= 1 && abReport[1] <= HID_REPORT_PAYLOAD_MAX);
      frame.insert(frame.end(), abReport + 2, abReport + 2 + abReport[1]);
    }
    FUZZ_CHECK(frame == std::vector<uint8_t>(pBytes, pBytes + nCount));
    m_frames.push_back(frame);
    return true;
  }
  std::vector<std::vector<uint8_t>> m_frames;

 private:
  CHidSimChannel m_channel;
  std::vector<CHidSimChannel::CReport> m_reports;
  size_t m_nNext = 0;
};

bool SumHolds(const std::vector<uint8_t>& f) { return f.size() >= 2 && LoadLe16(&f[f.size() - 2]) == Sum16(f.data(), f.size() - 2); }

// One of the four frames a terminal writes, well formed.
bool IsTerminalFrame(const std::vector<uint8_t>& f) {
  if (!SumHolds(f)) return false;
  if (f.size() == HEADER_REPLY_SIZE)
    return (f[0] == FRAME_ESC && f[1] == FRAME_STX && f[4] == FRAME_STX && f[5] == FRAME_ESC) ||
           (f[0] == FRAME_STX && f[f.size() - 3] == FRAME_STX);  // an empty DataBlock is 8 bytes too
  if (f.size() == BLOCK_ACK_SIZE) return f[0] == FRAME_STX && f[3] == FRAME_STX;
  if (f.size() == HEADER_FRAME_SIZE && f[0] == FRAME_ESC)
    return f[1] == FRAME_STX && f[2] == 1 && f[9] == FRAME_STX && f[10] == FRAME_ESC;
  return f.size() >= DATA_BLOCK_OVERHEAD && f.size() <= DATA_BLOCK_MAX && f[0] == FRAME_STX &&
         f[f.size() - 3] == FRAME_STX;
}

void CheckSession(const CSimSessionResult& result) {
  FUZZ_CHECK(result.m_nFirmwareSum == SimByteSum32(result.m_abFirmware.data(), result.m_abFirmware.size()));
  if (result.m_bFirmwareHeader) FUZZ_CHECK(result.m_abFirmware.size() <= result.m_nFirmwareLength);
  if (result.m_bFirmwareComplete) FUZZ_CHECK(result.m_bFirmwareHeader && result.m_abFirmware.size() == result.m_nFirmwareLength);
  FUZZ_CHECK(result.m_strTimeStamp.size() <= 14);
  FUZZ_CHECK(result.m_deviations.size() <= CTerminalSim::SIM_DEVIATIONS_MAX + 1);
  FUZZ_CHECK(!result.m_strEnd.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  CFuzzInput input(pData, nSize);
  const uint8_t nSetup = input.Byte();
  const bool bUsb = (nSetup & 1) != 0;
  const bool bFaults = (nSetup & 2) != 0;
  CSimConfig config;
  static constexpr int KINDS[4] = {REPLY_KIND_DATA, REPLY_KIND_DISCARD, 1, 7};
  config.m_nReplyKind = KINDS[(nSetup >> 2) & 3];
  config.m_nReplyLength = input.Le16() % 2100;
  if (bFaults) {
    CSimFaults& faults = config.m_faults;
    const uint8_t nFaults = input.Byte();
    faults.m_nTargetCode = (nFaults & 1) != 0 ? CMD_REQUEST : CMD_FIRMWARE;
    faults.m_bRefuseHeader = (nFaults & 2) != 0;
    faults.m_nHeaderResult = (nFaults & 4) != 0 ? input.Byte() % 4 : 0;
    const int nBlock = input.Byte() % 4;
    switch ((nFaults >> 3) & 7) {
      case 0: faults.m_nAckStatusBlock = nBlock, faults.m_nAckStatus = input.Byte() % 3; break;
      case 1: faults.m_nWrongCodeBlock = nBlock; break;
      case 2: faults.m_nSilentBlock = nBlock, faults.m_nSilentTries = 1 + input.Byte() % 6; break;
      case 3: faults.m_nPartialAckBlock = nBlock, faults.m_nPartialAckBytes = input.Byte() % 6; break;
      case 4: faults.m_nHangUpBlock = nBlock; break;
      case 5: faults.m_nCorruptReplyBlock = nBlock; break;
      case 6: faults.m_bIgnoreRequest = true; break;
      default: faults.m_bNoReply = true; break;
    }
  }
  std::vector<std::vector<uint8_t>> frames;
  auto Run = [&](CSimChannel& channel) {
    CTerminalSim terminal(channel, config);
    for (int nSession = 0; nSession < 16; ++nSession) {
      CSimSessionResult result;
      if (!terminal.RunSession(result)) return;
      CheckSession(result);
      if (result.m_bLineClosed || result.m_bHungUp) return;
    }
  };
  if (bUsb) {
    std::vector<CHidSimChannel::CReport> reports;
    while (!input.Empty() && reports.size() < 512) {
      CHidSimChannel::CReport report{};
      report[0] = 0;
      report[1] = input.Byte();
      const std::vector<uint8_t> payload = input.Bytes(std::min<size_t>(report[1], HID_REPORT_PAYLOAD_MAX));
      std::copy(payload.begin(), payload.end(), report.begin() + 2);
      reports.push_back(report);
    }
    CFuzzUsb channel(std::move(reports));
    Run(channel);
    frames = channel.m_frames;
  } else {
    const size_t nPiece = 1 + input.Byte();
    CFuzzLine channel(input.Rest(), nPiece);
    Run(channel);
    frames = channel.m_frames;
  }
  // A healthy terminal's frames are sound; a faulty one breaks its own on purpose.
  if (!bFaults)
    for (const std::vector<uint8_t>& frame : frames) FUZZ_CHECK(IsTerminalFrame(frame));
  return 0;
}
