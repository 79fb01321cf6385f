#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "support/PtyPeer.h"

// A terminal that follows a script over a pseudo-terminal: each step reads the
// number of bytes the host must send, keeps them, waits, and writes its reply.
// A host that stops short of a frame ends the script there: what follows
// answers frames that will not come, and waiting for each would only make a
// failing test slow.
struct CScriptStep {
  size_t nExpect = 0;            // bytes to read from the host first (0: none)
  std::vector<uint8_t> reply;    // then written back (empty: silence)
  int nDelayMs = 0;              // pause before the reply
};

class CScriptedTerminal {
 public:
  // nFrameWaitMs: the longest wait for each of the host's frames; it must
  // outlast the host's own read time-out where the host resends after one.
  CScriptedTerminal(CPtyPeer& peer, std::vector<CScriptStep> script, int nFrameWaitMs = 10000);
  ~CScriptedTerminal();
  // Waits for the script to end, then collects whatever the host still sends
  // within the quiet time; returns the frames read at each step that reads,
  // cut short or empty from where the host stopped sending.
  std::vector<std::vector<uint8_t>> Finish(int nQuietMs = 300);
  const std::vector<uint8_t>& Extra() const { return m_extra; }
  // Whether every step was played; valid after Finish.
  bool Completed() const { return m_bCompleted; }

 private:
  CPtyPeer& m_peer;
  std::vector<CScriptStep> m_script;
  std::vector<std::vector<uint8_t>> m_received;
  std::vector<uint8_t> m_extra;
  int m_nFrameWaitMs;
  bool m_bCompleted = true;
  std::thread m_thread;
};

// Frames as a terminal writes them.
std::vector<uint8_t> TerminalHeaderReply(int nStatus, int nResult);
std::vector<uint8_t> TerminalBlockAck(int nCode, int nStatus);
std::vector<uint8_t> TerminalHeaderFrame(int nStatus, int nKind, uint32_t nLength);
std::vector<uint8_t> DataBlockFrame(uint32_t nIndex, const uint8_t* pPayload, size_t nLength);
// Frames as the host must write them.
std::vector<uint8_t> HostHeaderFrame(int nCode, uint32_t nLength);
std::vector<uint8_t> HostHeaderReply(int nKind, int nAnswer);
std::vector<uint8_t> HostBlockAck(int nKind, int nStatus);
