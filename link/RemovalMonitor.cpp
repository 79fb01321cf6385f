// The removal watching of a USB link: the bus watcher tells the link when the
// plug-in it opened is gone, and the link then closes as unplugged.

#include "link/BusWatcher.h"
#include "link/TerminalLink.h"

void CTerminalLink::WatchForRemovalLocked(uint64_t nPlugIn) {
  if (m_pWatcher == nullptr) return;
  const uint64_t nOpening = m_nOpening;
  m_nSubscription.store(
      m_pWatcher->Subscribe(m_strDevicePath, nPlugIn, [this, nOpening] { CloseFromWatcher(nOpening); }));
}

void CTerminalLink::CloseFromWatcher(uint64_t nOpening) {
  std::lock_guard lock(m_mutexOpenClose);
  // Every Open and Close counts under this lock, so the watcher never closes
  // an opening other than the one it was asked to watch.
  if (nOpening != m_nOpening) return;
  m_bUnplugged.store(true);
  // Told once: nothing is left to give up.
  m_nSubscription.store(0);
  ReleaseLocked();
}

void CTerminalLink::StopWatchingRemoval() {
  const uint64_t nSubscription = m_nSubscription.exchange(0);
  if (nSubscription != 0 && m_pWatcher != nullptr) m_pWatcher->Unsubscribe(nSubscription);
}
