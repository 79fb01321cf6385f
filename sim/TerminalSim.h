#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/Frames.h"
#include "sim/SimChannel.h"
#include "sim/SimConfig.h"
#include "sim/SimLine.h"
#include "sim/SimSessionResult.h"

// A simulated KT-7R terminal: the terminal's side of the transfer protocol over
// a byte-stream channel. It takes the host's sending transfers (the time-stamp
// request and the firmware), answers the request with a reply transfer of its
// own, checks every byte the host sends, and misbehaves on demand.
//
// RunSession may run on a thread of its own; RequestStop, from any thread,
// ends it within about CSimLine::SIM_POLL_SLICE_MS (plus a write in progress).
class CTerminalSim {
 public:
  // Deviations listed per session; any beyond are summed up in one more entry.
  static constexpr size_t SIM_DEVIATIONS_MAX = 100;
  // Failed reads in a row after which the host gives up on a block.
  static constexpr int SIM_HOST_FAILURES_MAX = 5;

  CTerminalSim(CSimChannel& channel, CSimConfig config);
  CTerminalSim(const CTerminalSim&) = delete;
  CTerminalSim& operator=(const CTerminalSim&) = delete;

  // Serves one upgrade: waits (until stopped) for the host's first header,
  // then follows the host through the time-stamp request, the reply transfer
  // and the firmware transfer. The session ends with the firmware transfer,
  // when the host stays silent for the idle time-out, when a new upgrade
  // begins (its header is kept for the next call), when the terminal hangs up
  // (the owner must then close the line and give the terminal a new one), or
  // when the line closes or a stop is requested. False when no session began.
  bool RunSession(CSimSessionResult& result);

  void RequestStop() { m_bStop.store(true); }
  bool IsStopRequested() const { return m_bStop.load(); }

 private:
  using CClock = CSimLine::CClock;
  enum EFrame { FRAME_HEADER, FRAME_BLOCK, FRAME_ANSWER, FRAME_BROKEN, FRAME_NONE, FRAME_CLOSED };
  enum EStep { STEP_NEXT_HEADER, STEP_HAVE_HEADER, STEP_END };
  enum ETransfer {
    TRANSFER_DONE,     // every block accepted
    TRANSFER_FAILED,   // ended as the protocol says: by the terminal's answer or the host giving up
    TRANSFER_HEADER,   // a header came where a block was due; it is in m_abFrame
    TRANSFER_IDLE,     // the host fell silent
    TRANSFER_CLOSED,   // the line closed or the terminal was stopped
    TRANSFER_HUNG_UP,  // the terminal hung up on demand
  };

  // What the terminal knows about the block it waits for in a sending transfer.
  struct CBlockState {
    int m_nFrames = 0;            // frames read while this block was due
    int m_nSends = 0;             // sound frames of this block read so far
    bool m_bResendDue = false;    // the terminal's last answer asked for the block again
    bool m_bHostMayStop = false;  // giving up on the block would be within the host's rules
    int m_nHostFailures = 0;      // the host's failed reads in a row, as the terminal's answers made them
    int m_nRefusals = 0;          // answers with status 1
    int m_nSilenced = 0;
    bool m_bPartialDone = false;
    bool m_bWrongCodeDone = false;
    bool m_bAckStatusDone = false;
    std::vector<uint8_t> m_abFirst;  // payload of the first sound send
  };

  // Reads the host's next frame into m_abFrame: a header (13 bytes), or when
  // nBlockSize is not 0 a DataBlock of that size unless the frame opens as a header.
  EFrame ReadFrame(size_t nBlockSize, const std::string& strWhat, int nTimeoutMs);
  // Reads one of the host's answers in a reply transfer into m_abFrame.
  EFrame ReadAnswer(size_t nSize, const std::string& strWhat);
  // Reads the rest of a frame whose first byte came; eWhole when it all arrived.
  EFrame ReadFrameRest(uint8_t nFirst, size_t nSize, const std::string& strWhat, EFrame eWhole);
  bool Send(const std::vector<uint8_t>& abFrame, const std::string& strWhat);
  void Closed(CSimLine::EResult r);
  void Deviation(const std::string& strText);
  void Trace(const std::string& strText);
  // The host owes no frame before most of its answer time-out has passed since tFrom.
  void ExpectQuiet(CClock::time_point tFrom, const std::string& strWhat);
  void CheckQuiet();

  EStep HandleHeader();
  EStep HandleRequest(uint32_t nLength);
  EStep HandleFirmware(uint32_t nLength);
  void KeepHeaderForNextSession();

  ETransfer ReceiveTransfer(int nCode, uint32_t nLength, std::vector<uint8_t>& abData);
  // Whether the frame just read, with the bytes drained after it, is a sound
  // block of index nIndex - 1 with nPayload bytes.
  bool IsBlockBefore(uint32_t nIndex, uint32_t nPayload, const std::vector<uint8_t>& abDrained) const;
  bool AnswerBlock(int nCode, uint8_t nStatus, uint32_t nLength, CBlockState& block);
  // A read of the host's failed because the terminal said nothing (more);
  // true when that was the host's last failure allowed.
  bool HostReadFailed(CBlockState& block, uint32_t nLength, CClock::time_point tFrom, const std::string& strBlock);

  void SendReply();

  CSimConfig m_config;
  std::atomic<bool> m_bStop{false};
  CSimLine m_line;

  CSimSessionResult* m_pResult = nullptr;
  bool m_bLineGone = false;
  bool m_bHadRequest = false;
  std::string m_strTransferEnd;
  bool m_bQuietExpected = false;
  CClock::time_point m_tQuietFrom{};
  CClock::time_point m_tQuietUntil{};
  std::string m_strQuietWhat;

  uint8_t m_abFrame[DATA_BLOCK_MAX] = {};
  size_t m_nFrameSize = 0;
  bool m_bHeaderKept = false;
  uint8_t m_abKeptHeader[HEADER_FRAME_SIZE] = {};
};
