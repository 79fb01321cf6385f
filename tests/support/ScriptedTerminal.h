#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "support/PtyPeer.h"

// A terminal that follows a script over a pseudo-terminal: each step reads the
// number of bytes the host must send, keeps them, waits, and writes its reply.
struct CScriptStep {
  size_t nExpect = 0;            // bytes to read from the host first (0: none)
  std::vector<uint8_t> reply;    // then written back (empty: silence)
  int nDelayMs = 0;              // pause before the reply
};

class CScriptedTerminal {
 public:
  CScriptedTerminal(CPtyPeer& peer, std::vector<CScriptStep> script);
  ~CScriptedTerminal();
  // Waits for the script to end, then collects whatever the host still sends
  // within the quiet time; returns the frames read at each step.
  std::vector<std::vector<uint8_t>> Finish(int nQuietMs = 300);
  const std::vector<uint8_t>& Extra() const { return m_extra; }

 private:
  CPtyPeer& m_peer;
  std::vector<CScriptStep> m_script;
  std::vector<std::vector<uint8_t>> m_received;
  std::vector<uint8_t> m_extra;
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
