#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/posix/PseudoTerminal.h"

// The far end of a serial line for tests: a pseudo-terminal whose slave the
// link opens as COM port nPort (through BRIMLOAD_COM<n>), and whose master the
// test reads and writes.
class CPtyPeer {
 public:
  explicit CPtyPeer(int nPort = 9);
  ~CPtyPeer();

  int Port() const { return m_nPort; }
  const std::string& SlavePath() const { return m_pty.SlavePath(); }

  // Reads exactly nCount bytes; returns fewer when the time-out passes first.
  std::vector<uint8_t> Read(size_t nCount, int nTimeoutMs = 5000);
  // Everything that arrives within the quiet time (stops at the first silence).
  std::vector<uint8_t> ReadUntilQuiet(int nQuietMs);
  void Write(const std::vector<uint8_t>& bytes);
  void HangUp() { m_pty.HangUp(); }
  // Stops reading the master, so that the line's buffers fill up.
  int MasterFd() const { return m_pty.MasterFd(); }

 private:
  CPseudoTerminal m_pty;
  int m_nPort;
};

std::vector<uint8_t> Bytes(std::initializer_list<int> values);
