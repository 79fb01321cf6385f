#pragma once

#include "sim/SimChannel.h"

// The terminal's end of a serial line: the master of a pseudo-terminal (or
// any non-blocking descriptor that behaves as one). The descriptor is not
// owned. Once the optional stop descriptor turns readable, reads and writes
// fail at once, so a signal handler can end a terminal blocked in either.
class CSerialSimChannel : public CSimChannel {
 public:
  // A write that cannot be placed within this time finds a host that no
  // longer reads: the line counts as gone.
  static constexpr int SERIAL_SIM_WRITE_TIMEOUT_MS = 3000;

  explicit CSerialSimChannel(int nFd, int nStopFd = -1) : m_nFd(nFd), m_nStopFd(nStopFd) {}

  ssize_t Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) override;
  bool Write(const uint8_t* pBytes, size_t nCount) override;

 private:
  enum EWait { WAIT_READY, WAIT_TIMEOUT, WAIT_FAILED };
  EWait WaitFor(short nEvents, int nTimeoutMs);

  int m_nFd;
  int m_nStopFd;
};
