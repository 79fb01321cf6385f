/*
 * Keeps a flag under a mutex and wakes waiters through a condition variable.
 */
#include "platform/ManualEvent.h"

#include <chrono>

void CManualEvent::Set() {
  {
    std::lock_guard lock(m_mutex);
    m_bSet = true;
  }
  m_cvSet.notify_all();
}

void CManualEvent::Reset() {
  std::lock_guard lock(m_mutex);
  m_bSet = false;
}

bool CManualEvent::IsSet() {
  std::lock_guard lock(m_mutex);
  return m_bSet;
}

bool CManualEvent::Wait(uint32_t nTimeoutMs) {
  std::unique_lock lock(m_mutex);
  // The predicate returns at once for a flag already set and ignores spurious wake-ups.
  return m_cvSet.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return m_bSet; });
}
