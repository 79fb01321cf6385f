#pragma once

#include <string>

// A pseudo-terminal pair in raw mode: the master is the far end of a serial
// line whose near end (the slave) a program opens by its path.
class CPseudoTerminal {
 public:
  CPseudoTerminal() = default;
  ~CPseudoTerminal();
  CPseudoTerminal(const CPseudoTerminal&) = delete;
  CPseudoTerminal& operator=(const CPseudoTerminal&) = delete;

  // Creates the pair. The slave is kept open here too, so that the master does
  // not see a hang-up each time the program closes its end; both are raw and
  // the master is non-blocking. False on failure (errno tells why).
  bool Create();
  int MasterFd() const { return m_nMasterFd; }
  const std::string& SlavePath() const { return m_strSlavePath; }
  // Closes both ends: the program's end then sees a hang-up.
  void HangUp();

 private:
  int m_nMasterFd = -1;
  int m_nSlaveFd = -1;
  std::string m_strSlavePath;
};
