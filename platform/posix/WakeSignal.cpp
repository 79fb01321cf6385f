/*
 * Lets one thread wake another through the count of an eventfd. Signal adds 1 and the handle stays
 * readable, so a signal sent before the wait is not lost, and several merge into one. The waits
 * leave the count alone: until Clear is called, they keep returning at once.
 */
#include "platform/WakeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "platform/posix/PollEither.h"

// An eventfd: readable from Signal() until Clear() reads the count.
CWakeSignal::CWakeSignal() : m_nHandle(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CWakeSignal::~CWakeSignal() {
  if (m_nHandle >= 0) close(static_cast<int>(m_nHandle));
}

bool CWakeSignal::IsValid() const { return m_nHandle >= 0; }

void CWakeSignal::Signal() {
  const uint64_t nOne = 1;
  [[maybe_unused]] ssize_t n = write(static_cast<int>(m_nHandle), &nOne, sizeof nOne);
}

void CWakeSignal::Clear() {
  uint64_t nCount = 0;
  // One read takes the whole count to zero; at zero already, the non-blocking read fails at once
  // instead of waiting.
  [[maybe_unused]] ssize_t n = read(static_cast<int>(m_nHandle), &nCount, sizeof nCount);
}

bool CWakeSignal::Wait(int nTimeoutMs) const {
  // poll ignores a negative descriptor, so -1 leaves the second place unused.
  const int nReady = PollEither(static_cast<int>(m_nHandle), -1, nTimeoutMs);
  return nReady > 0;
}

EEitherWait WaitForEither(const CWakeSignal& first, const CWakeSignal& second, int nTimeoutMs) {
  const int nReady =
      PollEither(static_cast<int>(first.NativeHandle()), static_cast<int>(second.NativeHandle()), nTimeoutMs);
  if (nReady == POLL_FAILED) return EITHER_FAILED;
  if (nReady & POLL_FIRST_READY) return EITHER_FIRST;
  if (nReady & POLL_SECOND_READY) return EITHER_SECOND;
  return EITHER_TIMEOUT;
}
