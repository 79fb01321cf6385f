/*
 * Turns an eventfd counter into a wake-up that stays given: Signal makes the descriptor readable,
 * and Wait polls it without reading, so one signal releases every waiter until Clear.
 */
#include "platform/WakeSignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

CWakeSignal::CWakeSignal() : m_nFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeSignal::~CWakeSignal() {
  if (m_nFd >= 0) close(m_nFd);
}

void CWakeSignal::Signal() {
  const uint64_t nOne = 1;
  // The counter stays non-zero, and the fd readable, until Clear reads it.
  [[maybe_unused]] ssize_t n = write(m_nFd, &nOne, sizeof nOne);
}

void CWakeSignal::Clear() {
  uint64_t nCount = 0;
  // One read resets the whole count, however many signals came; being non-blocking, it returns at
  // once when none did.
  [[maybe_unused]] ssize_t n = read(m_nFd, &nCount, sizeof nCount);
}

bool CWakeSignal::Wait(int nTimeoutMs) const {
  pollfd fd{m_nFd, POLLIN, 0};
  for (;;) {
    int r = poll(&fd, 1, nTimeoutMs);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}
