#pragma once

#include <string>

// Watches the input queue of the host's end of a pseudo-terminal, so that the
// terminal does not close its line while its last answer still waits there:
// closing the master hangs the line up and drops what the host has not read.
class CSimLineDrainWait {
 public:
  CSimLineDrainWait() = default;
  ~CSimLineDrainWait() { Close(); }
  CSimLineDrainWait(const CSimLineDrainWait&) = delete;
  CSimLineDrainWait& operator=(const CSimLineDrainWait&) = delete;

  // Opens the line's far end by its path; done before any host has it, which
  // might open it exclusively.
  bool Open(const std::string& strSlavePath);
  void Close();
  // Returns once the host has read everything written to it, or after
  // nMaxMs; true in the first case.
  bool WaitUntilRead(int nMaxMs);

 private:
  int m_nFd = -1;
};
