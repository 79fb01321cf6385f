#pragma once

#include <string>

// The host's end of the terminal's pseudo-terminal, held open by the terminal
// too, to look after it: the terminal must not close its line while its last
// answer still waits there (closing the master hangs the line up and drops
// what the host has not read), and a host that opened the line exclusively
// must not lock the next host out.
class CSimFarEnd {
 public:
  CSimFarEnd() = default;
  ~CSimFarEnd() { Close(); }
  CSimFarEnd(const CSimFarEnd&) = delete;
  CSimFarEnd& operator=(const CSimFarEnd&) = delete;

  // Opens the line's far end by its path; done before any host has it, which
  // might open it exclusively.
  bool Open(const std::string& strSlavePath);
  void Close();
  // Returns once the host has read everything written to it, or after
  // nMaxMs; true in the first case.
  bool WaitUntilRead(int nMaxMs);
  // Ends a host's exclusive hold on the line, which would outlast the host
  // since the line is never closed by all its users.
  void ReleaseExclusive();

 private:
  int m_nFd = -1;
};
