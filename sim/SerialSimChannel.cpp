/*
 * Carries a simulated terminal's bytes over a file descriptor, with time limits and an optional
 * second descriptor that stops it. Read and Write both rely on WaitFor, which polls the two
 * descriptors together. Interrupted calls are repeated against a fixed deadline, so signals do not
 * lengthen a wait.
 */
#include "sim/SerialSimChannel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {
using CClock = std::chrono::steady_clock;

int MsLeft(CClock::time_point tDeadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tDeadline - CClock::now()).count();
  // Never negative, since poll would take that as waiting without end.
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

CSerialSimChannel::EWait CSerialSimChannel::WaitFor(short nEvents, int nTimeoutMs) {
  const CClock::time_point tDeadline = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    pollfd fds[2] = {{m_nFd, nEvents, 0}, {m_nStopFd, POLLIN, 0}};
    int r = poll(fds, m_nStopFd >= 0 ? 2 : 1, MsLeft(tDeadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return WAIT_FAILED;
    }
    // The stop outranks waiting data. It is not read off here, so later waits see it too.
    if (m_nStopFd >= 0 && (fds[1].revents & POLLIN)) return WAIT_FAILED;
    if (r == 0) return WAIT_TIMEOUT;
    // Readiness first: bytes that arrived before a hang-up are still taken.
    if (fds[0].revents & nEvents) return WAIT_READY;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WAIT_FAILED;
  }
}

ssize_t CSerialSimChannel::Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) {
  const CClock::time_point tDeadline = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
  for (;;) {
    switch (WaitFor(POLLIN, MsLeft(tDeadline))) {
      case WAIT_FAILED:
        return -1;
      case WAIT_TIMEOUT:
        return 0;
      case WAIT_READY:
        break;
    }
    ssize_t n = read(m_nFd, pBuffer, nMax);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // Readiness without data must not keep the loop going past the deadline.
      if (MsLeft(tDeadline) == 0) return 0;
      continue;
    }
    return -1;  // end of file, or the line failed (EIO once the far end is gone)
  }
}

bool CSerialSimChannel::Write(const uint8_t* pBytes, size_t nCount) {
  // One deadline covers the whole buffer, but it is consulted only when the line takes no more
  // bytes.
  const CClock::time_point tDeadline = CClock::now() + std::chrono::milliseconds(SERIAL_SIM_WRITE_TIMEOUT_MS);
  while (nCount > 0) {
    // With no events and no waiting, this only looks for a stop or a failed line.
    if (m_nStopFd >= 0 && WaitFor(0, 0) == WAIT_FAILED) return false;
    ssize_t n = write(m_nFd, pBytes, nCount);
    if (n > 0) {
      pBytes += n;
      nCount -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (WaitFor(POLLOUT, MsLeft(tDeadline)) != WAIT_READY) return false;
  }
  return true;
}
