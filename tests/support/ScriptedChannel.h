#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "protocol/ByteChannel.h"

// When a piece of a terminal's reply becomes readable, told by the host's own
// calls: the channel has no clock, and nothing in it ever waits.
enum EArrival {
  ARRIVE_AT_ONCE,        // as soon as its step is due
  ARRIVE_WHEN_AWAITED,   // at a read that finds nothing else: late, yet within that read's time-out
  ARRIVE_AFTER_TIMEOUT,  // once a read has timed out: too late for that read
  ARRIVE_AFTER_PURGE,    // right after the next purge, which therefore keeps it
};

struct CReplyPiece {
  std::vector<uint8_t> m_abBytes;
  EArrival m_eArrival = ARRIVE_AT_ONCE;
};

CReplyPiece AtOnce(std::vector<uint8_t> bytes);
CReplyPiece WhenAwaited(std::vector<uint8_t> bytes);
CReplyPiece AfterTimeOut(std::vector<uint8_t> bytes);
CReplyPiece AfterPurge(std::vector<uint8_t> bytes);

// One step of a terminal's script: it is due once the host has written
// m_nExpect more bytes; its pieces then arrive in order, each as it says
// (no pieces: silence).
struct CScriptStep {
  // A reply that arrives whole at once.
  CScriptStep(size_t nExpect, std::vector<uint8_t> reply);
  CScriptStep(size_t nExpect, std::vector<CReplyPiece> pieces = {}, bool bThenClosed = false);

  size_t m_nExpect;
  std::vector<CReplyPiece> m_pieces;
  // The terminal goes away, closing the channel, once what has arrived is read.
  bool m_bThenClosed;
};

// A byte channel that plays a terminal from a script, in memory. Every Write
// is one frame and hands its bytes to the script; ReadTimed serves what the
// script has made readable, and when there is nothing it times out at once,
// so that a silence costs no time. A late piece never comes in the same read
// as the bytes before it.
class CScriptedChannel : public CByteChannel {
 public:
  // Starts the script afresh on an open channel: what was readable, still to
  // come or recorded is dropped, and no write fails.
  void Play(std::vector<CScriptStep> script);
  // The write at nIndex, counted from 0 since Play, fails with nError and writes nothing.
  void FailWrite(size_t nIndex, int32_t nError);
  void SetOpen(bool bOpen) { m_bOpen = bOpen; }

  int32_t Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) override;
  int ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t nTimeoutMs) override;
  void Purge() override;
  bool IsOpen() override { return m_bOpen; }

  // Every Write since Play, failed ones included.
  const std::vector<std::vector<uint8_t>>& Frames() const { return m_frames; }
  // For each write, the purges since the write before it.
  const std::vector<int>& PurgesBeforeWrites() const { return m_purgesBeforeWrites; }
  int PurgeCount() const { return m_nPurges; }
  // The time-out asked for by each read that found nothing to read.
  const std::vector<uint32_t>& TimeOuts() const { return m_timeOuts; }
  // Whether every step has come due.
  bool Completed() const { return m_nNextStep == m_script.size(); }
  // Bytes written that no step took: beyond the script, or short of the next step.
  size_t UnclaimedBytes() const { return m_nUnclaimed; }

 private:
  void PlayDueSteps();
  // The next piece to come arrives if eEvent is its arrival, and with it the
  // pieces that follow it at once.
  void Arrive(EArrival eEvent);
  void CloseIfGone();

  std::vector<CScriptStep> m_script;
  size_t m_nNextStep = 0;
  size_t m_nUnclaimed = 0;
  std::deque<CReplyPiece> m_pending;
  std::deque<uint8_t> m_readable;
  bool m_bOpen = true;
  bool m_bGoing = false;  // a step that closes the channel has come due
  size_t m_nFailingWrite = SIZE_MAX;
  int32_t m_nFailError = 0;

  std::vector<std::vector<uint8_t>> m_frames;
  std::vector<int> m_purgesBeforeWrites;
  int m_nPurgesSinceWrite = 0;
  int m_nPurges = 0;
  std::vector<uint32_t> m_timeOuts;
};
