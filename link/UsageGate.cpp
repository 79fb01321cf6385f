/*
 * Keeps an open flag and a user count under one mutex, so nobody slips in after Shut.
 */
#include "link/UsageGate.h"

void CUsageGate::Open() {
  std::lock_guard lock(m_mutex);
  m_bOpen = true;
}

bool CUsageGate::Enter() {
  std::lock_guard lock(m_mutex);
  if (!m_bOpen) return false;
  ++m_nUsers;
  return true;
}

void CUsageGate::Leave() {
  std::lock_guard lock(m_mutex);
  // Pairs only with an Enter that returned true.
  if (--m_nUsers == 0) m_cvIdle.notify_all();
}

bool CUsageGate::IsOpen() {
  std::lock_guard lock(m_mutex);
  return m_bOpen;
}

void CUsageGate::Shut() {
  std::lock_guard lock(m_mutex);
  m_bOpen = false;
}

void CUsageGate::WaitIdle() {
  std::unique_lock lock(m_mutex);
  // Needs Shut first, or newcomers could keep the count above zero.
  m_cvIdle.wait(lock, [this] { return m_nUsers == 0; });
}
