// The bus watcher's thread: the change watch, the periodic listing, the
// bus's generation, and telling links that their terminal is gone.

#include "link/BusWatcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "protocol/Timeouts.h"

namespace {

using CSteadyClock = std::chrono::steady_clock;

int MillisecondsUntil(CSteadyClock::time_point t) {
  const auto nLeft = std::chrono::ceil<std::chrono::milliseconds>(t - CSteadyClock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(nLeft, 0, WATCHER_RELIST_MS));
}

}  // namespace

CBusWatcher::CBusWatcher(CHidBus& bus) : m_bus(bus) {
  m_fnPause = [](const CWakeSignal& stop, int nMs) {
    if (stop.IsValid()) return !stop.Wait(nMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(nMs));
    return true;
  };
}

CBusWatcher::~CBusWatcher() {
  {
    std::lock_guard lock(m_mutexState);
    m_bStopping = true;
  }
  m_stopping.Signal();
  m_wake.Signal();
  if (m_hThread.joinable()) m_hThread.join();
}

bool CBusWatcher::Start(std::string& strReason) {
  if (m_hThread.joinable()) return true;
  if (!m_stopping.IsValid() || !m_wake.IsValid()) {
    strReason = std::string("cannot create the bus watcher's signals: ") + std::strerror(errno);
    return false;
  }
  // Taken before the thread exists: HasChangeEvents and List read it from any thread.
  m_pWatch = m_bus.WatchChanges();
  try {
    m_hThread = std::thread([this] { WatcherThread(); });
  } catch (const std::system_error& error) {
    m_pWatch.reset();
    strReason = std::string("cannot start the bus watcher: ") + error.what();
    return false;
  }
  std::lock_guard lock(m_mutexState);
  m_bStarted = true;
  return true;
}

bool CBusWatcher::HasChangeEvents() const { return m_pWatch != nullptr; }

void CBusWatcher::WatcherThread() {
  auto tRelist = CSteadyClock::now() + std::chrono::milliseconds(WATCHER_RELIST_MS);
  // Opens refused for a passing cause are made due at most this often, by
  // whichever listing of this thread comes first after it.
  auto tRetry = tRelist;
  for (;;) {
    bool bRelist = false;
    if (m_pWatch) {
      switch (m_pWatch->WaitForChange(m_wake, MillisecondsUntil(tRelist))) {
        case CHidChangeWatch::WATCH_CHANGE: bRelist = DrainChanges(); break;
        case CHidChangeWatch::WATCH_STOPPED: m_wake.Clear(); break;
        case CHidChangeWatch::WATCH_TIMEOUT: break;
        case CHidChangeWatch::WATCH_FAILED:
          // Never spins: waits out the time to the next listing instead.
          if (m_wake.Wait(MillisecondsUntil(tRelist))) m_wake.Clear();
          break;
      }
    } else if (m_wake.Wait(MillisecondsUntil(tRelist))) {
      m_wake.Clear();
    }
    {
      // Read after the wake was cleared: a stop signalled since is seen here
      // or wakes the next wait at once.
      std::lock_guard lock(m_mutexState);
      if (m_bStopping) break;
    }
    if (bRelist || CSteadyClock::now() >= tRelist) {
      const bool bRetry = CSteadyClock::now() >= tRetry;
      Relist(bRetry);
      tRelist = CSteadyClock::now() + std::chrono::milliseconds(WATCHER_RELIST_MS);
      if (bRetry) tRetry = tRelist;
    }
    TellRemovals();
  }
}

bool CBusWatcher::DrainChanges() {
  if (!m_pWatch) return false;
  // One drain at a time, and its changes applied before the next one's.
  std::lock_guard lockDrain(m_mutexDrain);
  const std::vector<CHidChange> changes = m_pWatch->Drain();
  bool bRelist = false;
  bool bRemoved = false;
  {
    std::lock_guard lock(m_mutexState);
    for (const CHidChange& change : changes) {
      if (change.m_eKind == CHidChange::CHANGE_UNKNOWN || change.m_strPath.empty()) {
        bRelist = true;
        continue;
      }
      m_lastEvent[change.m_strPath] = ++m_nEvents;
      auto it = m_known.find(change.m_strPath);
      if (change.m_eKind == CHidChange::CHANGE_REMOVED) {
        if (it != m_known.end()) {
          ForgetLocked(it);
          bRemoved = true;
        }
      } else if (it == m_known.end()) {
        // Whether it is a terminal the event does not say: the next listing
        // looks, and numbers it. An add for a path known already is one that
        // a listing saw before its event came.
        BumpLocked();
      }
    }
  }
  if (bRemoved) WakeThread();
  return bRelist;
}

void CBusWatcher::Relist(bool bRetry) {
  DrainChanges();
  uint64_t nEventsBefore;
  {
    std::lock_guard lock(m_mutexState);
    nEventsBefore = m_nEvents;
  }
  const std::vector<CHidInterface> interfaces = m_bus.ListInterfaces();
  bool bGone;
  {
    std::lock_guard lock(m_mutexState);
    ReconcileLocked(interfaces, nEventsBefore);
    bGone = !m_gonePlugIns.empty();
    // A passing cause's time to try again: a new generation has the station
    // list the bus, which opens it (nothing else would, on a quiet bus).
    bool bRetryDue = false;
    for (auto& [strPath, known] : m_known) {
      if (!bRetry || !known.m_bOpenFailed || known.m_bRetryDue || !IsPassingOpenError(known.m_unopened.m_error))
        continue;
      known.m_bRetryDue = true;
      bRetryDue = true;
    }
    if (bRetryDue) BumpLocked();
  }
  if (bGone) WakeThread();
}

void CBusWatcher::ReconcileLocked(const std::vector<CHidInterface>& interfaces, uint64_t nEventsBefore) {
  // A change heard after the interfaces were listed knows better than they do.
  auto heardSince = [&](const std::string& strPath) {
    auto it = m_lastEvent.find(strPath);
    return it != m_lastEvent.end() && it->second > nEventsBefore;
  };
  std::vector<std::string> present;
  for (const CHidInterface& item : interfaces) {
    if (item.m_nVendorId != KT7R_VENDOR_ID || item.m_nProductId != KT7R_PRODUCT_ID) continue;
    present.push_back(item.m_strPath);
    if (heardSince(item.m_strPath)) continue;
    auto it = m_known.find(item.m_strPath);
    if (it == m_known.end()) {
      NewPlugInLocked(item.m_strPath, item.m_strSerial);
    } else if (!item.m_strSerial.empty() && !it->second.m_strListedSerial.empty() &&
               item.m_strSerial != it->second.m_strListedSerial) {
      // Another terminal at the same path, swapped in between two looks.
      ForgetLocked(it);
      NewPlugInLocked(item.m_strPath, item.m_strSerial);
    } else if (it->second.m_strListedSerial.empty()) {
      it->second.m_strListedSerial = item.m_strSerial;
    }
  }
  for (auto it = m_known.begin(); it != m_known.end();) {
    auto next = std::next(it);
    if (std::find(present.begin(), present.end(), it->first) == present.end() && !heardSince(it->first))
      ForgetLocked(it);
    it = next;
  }
}

void CBusWatcher::ForgetLocked(std::map<std::string, CKnownTerminal>::iterator it) {
  m_gonePlugIns.push_back(it->second.m_nPlugIn);
  m_known.erase(it);
  BumpLocked();
}

uint64_t CBusWatcher::NewPlugInLocked(const std::string& strPath, const std::wstring& strListedSerial) {
  CKnownTerminal& known = m_known[strPath];
  known = {};
  known.m_nPlugIn = ++m_nLastPlugIn;
  known.m_strListedSerial = strListedSerial;
  BumpLocked();
  return known.m_nPlugIn;
}

void CBusWatcher::BumpLocked() {
  ++m_nGeneration;
  for (CWakeSignal* pWaiter : m_waiters) pWaiter->Signal();
}

uint64_t CBusWatcher::Generation() {
  std::lock_guard lock(m_mutexState);
  return m_nGeneration;
}

uint64_t CBusWatcher::WaitForChange(uint64_t nSeenGeneration, const CWakeSignal& stop, int nTimeoutMs) {
  CWakeSignal changed;
  {
    std::lock_guard lock(m_mutexState);
    if (m_nGeneration != nSeenGeneration) return m_nGeneration;
    if (changed.IsValid()) m_waiters.push_back(&changed);
  }
  // Without a signal of its own it still ends by the stop or the time-out.
  if (changed.IsValid())
    WaitForEither(changed, stop, nTimeoutMs);
  else
    stop.Wait(nTimeoutMs);
  std::lock_guard lock(m_mutexState);
  std::erase(m_waiters, &changed);
  return m_nGeneration;
}

uint64_t CBusWatcher::Subscribe(const std::string& strPath, uint64_t nPlugIn, FRemoved fnRemoved) {
  bool bKnown;
  {
    std::lock_guard lock(m_mutexState);
    bKnown = m_known.count(strPath) != 0;
  }
  // A path this watcher has not seen yet is looked for before it counts as gone.
  if (!bKnown && nPlugIn == 0) Relist(false);
  uint64_t nSubscription;
  bool bGone;
  {
    std::lock_guard lock(m_mutexState);
    auto it = m_known.find(strPath);
    if (nPlugIn == 0 && it != m_known.end()) nPlugIn = it->second.m_nPlugIn;
    nSubscription = ++m_nLastSubscription;
    m_subscriptions[nSubscription] = {strPath, nPlugIn, std::move(fnRemoved)};
    bGone = it == m_known.end() || it->second.m_nPlugIn != nPlugIn;
    if (bGone) m_gonePlugIns.push_back(nPlugIn);
  }
  if (bGone) WakeThread();
  return nSubscription;
}

void CBusWatcher::Unsubscribe(uint64_t nSubscription) {
  std::unique_lock lock(m_mutexState);
  m_subscriptions.erase(nSubscription);
  if (std::this_thread::get_id() == m_hThread.get_id()) return;
  // Bounded by the telling: a link's Close from the watcher's thread.
  m_cvTold.wait(lock, [&] { return m_nTelling != nSubscription; });
}

void CBusWatcher::TellRemovals() {
  std::unique_lock lock(m_mutexState);
  while (!m_gonePlugIns.empty() && !m_bStopping) {
    const std::vector<uint64_t> gone = std::exchange(m_gonePlugIns, {});
    std::vector<uint64_t> told;
    for (const auto& [nSubscription, subscription] : m_subscriptions)
      if (std::find(gone.begin(), gone.end(), subscription.m_nPlugIn) != gone.end()) told.push_back(nSubscription);
    for (uint64_t nSubscription : told) {
      // Unsubscribed meanwhile, while the lock was given up for the one before.
      auto it = m_subscriptions.find(nSubscription);
      if (it == m_subscriptions.end()) continue;
      const FRemoved fnRemoved = std::move(it->second.m_fnRemoved);
      m_subscriptions.erase(it);
      m_nTelling = nSubscription;
      lock.unlock();
      fnRemoved();
      lock.lock();
      m_nTelling = 0;
      m_cvTold.notify_all();
    }
  }
}

void CBusWatcher::WakeThread() {
  if (m_wake.IsValid()) m_wake.Signal();
}
