/*
 * Keeps a second descriptor on the host's end of the line and uses it to probe the input queue and
 * to lift an exclusive hold. Without an open descriptor WaitUntilRead returns false and
 * ReleaseExclusive does nothing.
 */
#include "sim/tool/SimFarEnd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {
constexpr int SIM_DRAIN_PROBE_MS = 20;
// Bytes written to the master reach the far end's queue a moment later; an
// empty queue counts only once it has been empty this long.
constexpr int SIM_DRAIN_SETTLE_MS = 100;
}  // namespace

bool CSimFarEnd::Open(const std::string& strSlavePath) {
  Close();
  // O_NOCTTY keeps the line from becoming this process's controlling terminal, which would let a
  // hang-up signal the simulator.
  m_nFd = open(strSlavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  return m_nFd >= 0;
}

void CSimFarEnd::Close() {
  if (m_nFd >= 0) close(m_nFd);
  m_nFd = -1;
}

bool CSimFarEnd::WaitUntilRead(int nMaxMs) {
  if (m_nFd < 0) return false;
  using CClock = std::chrono::steady_clock;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nMaxMs);
  // The maximum stands for "not empty at the last probe". If the queue is empty at 0 ms but holds
  // bytes at 60 ms, the settling time starts afresh at the next empty probe.
  CClock::time_point tEmptySince = CClock::time_point::max();
  for (;;) {
    int nQueued = 0;
    if (ioctl(m_nFd, FIONREAD, &nQueued) != 0) return false;
    const CClock::time_point tNow = CClock::now();
    if (nQueued > 0) {
      tEmptySince = CClock::time_point::max();
    } else if (tEmptySince == CClock::time_point::max()) {
      tEmptySince = tNow;
    } else if (tNow - tEmptySince >= std::chrono::milliseconds(SIM_DRAIN_SETTLE_MS)) {
      return true;
    }
    if (tNow >= tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(SIM_DRAIN_PROBE_MS));
  }
}

void CSimFarEnd::ReleaseExclusive() {
  if (m_nFd >= 0) ioctl(m_nFd, TIOCNXCL);
}
