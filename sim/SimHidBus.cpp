#include "sim/SimHidBus.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/WakeSignal.h"

namespace {

// The spec is the bus's own copy: OpenPath counts m_nOpensAllowed down in it, and the caller's
// spec stays as it was.
struct CSimHidEntry {
  CSimHidDeviceSpec m_spec;
  std::shared_ptr<CHidSimChannel> m_pChannel;
};

class CSimHidWatch;

}  // namespace

struct CSimHidBus::CState {
  std::mutex m_mutex;
  std::condition_variable m_cvCounts;
  std::vector<CSimHidEntry> m_devices;
  // Not owned. WatchChanges enters a watch and the watch's destructor takes it out, both under
  // m_mutex, so a pointer found here under the lock is alive.
  std::vector<CSimHidWatch*> m_watches;
  std::vector<std::string> m_held;  // paths claimed by HoldExclusive
  int m_nListings = 0;
  int m_nOpens = 0;
  bool m_bWatchAvailable = true;
  bool m_bChangesTold = true;

  // The caller holds m_mutex, and Raise then takes the watch's m_mutexChanges. Code that holds
  // m_mutexChanges must therefore not reach for m_mutex, or the two could deadlock.
  void RaiseLocked(const CHidChange& change);
};

namespace {

class CSimHidWatch : public CHidChangeWatch {
 public:
  explicit CSimHidWatch(std::shared_ptr<CSimHidBus::CState> pState) : m_pState(std::move(pState)) {}
  ~CSimHidWatch() override {
    {
      std::lock_guard lock(m_pState->m_mutex);
      std::erase(m_pState->m_watches, this);
    }
    // Wakes WaitForWatchCount, which may be waiting for the count to fall, for example to 0.
    m_pState->m_cvCounts.notify_all();
  }
  CSimHidWatch(const CSimHidWatch&) = delete;
  CSimHidWatch& operator=(const CSimHidWatch&) = delete;

  bool IsValid() const { return m_signal.IsValid(); }
  void Raise(const CHidChange& change) {
    {
      std::lock_guard lock(m_mutexChanges);
      m_changes.push_back(change);
    }
    // Set only after the change is queued, so that whoever wakes finds it in Drain.
    m_signal.Signal();
  }
  EWait WaitForChange(const CWakeSignal& stop, int nTimeoutMs) override {
    switch (WaitForEither(m_signal, stop, nTimeoutMs)) {
      case EITHER_FIRST: return WATCH_CHANGE;
      case EITHER_SECOND: return WATCH_STOPPED;
      case EITHER_TIMEOUT: return WATCH_TIMEOUT;
      default: return WATCH_FAILED;
    }
  }
  std::vector<CHidChange> Drain() override {
    // Cleared first: a change raised meanwhile is taken now and leaves the
    // signal set, which costs a wait that finds nothing, never a change lost.
    m_signal.Clear();
    std::lock_guard lock(m_mutexChanges);
    return std::exchange(m_changes, {});
  }

 private:
  std::shared_ptr<CSimHidBus::CState> m_pState;
  CWakeSignal m_signal;
  std::mutex m_mutexChanges;
  std::vector<CHidChange> m_changes;
};

class CSimHidDevice : public CHidDevice {
 public:
  CSimHidDevice(const CSimHidDeviceSpec& spec, std::shared_ptr<CHidSimChannel> pChannel)
      : m_strProduct(spec.m_strProduct), m_strSerial(spec.m_strSerial), m_pChannel(std::move(pChannel)) {}

  bool GetProductString(std::wstring& strProduct) override { return GetString(m_strProduct, strProduct); }
  bool GetSerialNumberString(std::wstring& strSerial) override { return GetString(m_strSerial, strSerial); }
  EHidIo WriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) override {
    return m_pChannel->HostWriteReport(abReport);
  }
  EHidIo ReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs) override {
    return m_pChannel->HostReadReport(abReport, nTimeoutMs);
  }

 private:
  // On failure strTo keeps its old content. A string the spec does not have and an unplugged
  // device look the same to the caller.
  bool GetString(const std::optional<std::wstring>& strFrom, std::wstring& strTo) {
    if (!strFrom || !m_pChannel->IsPlugged()) return false;
    strTo = *strFrom;
    return true;
  }

  const std::optional<std::wstring> m_strProduct;
  const std::optional<std::wstring> m_strSerial;
  std::shared_ptr<CHidSimChannel> m_pChannel;
};

class CSimHidHold : public CDeviceHold {
 public:
  CSimHidHold(std::shared_ptr<CSimHidBus::CState> pState, std::string strPath)
      : m_pState(std::move(pState)), m_strPath(std::move(strPath)) {}
  ~CSimHidHold() override {
    std::lock_guard lock(m_pState->m_mutex);
    // Erasing by value frees just this claim, because HoldExclusive admits a path only once.
    std::erase(m_pState->m_held, m_strPath);
  }
  CSimHidHold(const CSimHidHold&) = delete;
  CSimHidHold& operator=(const CSimHidHold&) = delete;

 private:
  std::shared_ptr<CSimHidBus::CState> m_pState;
  const std::string m_strPath;
};

CDeviceOpenError SimOpenError(int nError) { return {nError, std::strerror(nError)}; }

}  // namespace

std::string SimDefaultPort(const std::string& strPath) {
  // Walks back over the trailing digits: for /dev/hidraw12 it goes from 13 to 11, and the rest
  // from there is "12".
  size_t nDigits = strPath.size();
  while (nDigits > 0 && strPath[nDigits - 1] >= '0' && strPath[nDigits - 1] <= '9') --nDigits;
  return "sim port " + (nDigits < strPath.size() ? strPath.substr(nDigits) : strPath);
}

void CSimHidBus::CState::RaiseLocked(const CHidChange& change) {
  if (!m_bChangesTold) return;
  for (CSimHidWatch* pWatch : m_watches) pWatch->Raise(change);
}

CSimHidBus::CSimHidBus() : m_pState(std::make_shared<CState>()) {}

CSimHidBus::~CSimHidBus() {
  // Whoever still holds a handle sees its device gone.
  std::lock_guard lock(m_pState->m_mutex);
  // The entries stay in the shared state and no change is raised, so a watch that outlives the bus
  // is not told of this.
  for (CSimHidEntry& entry : m_pState->m_devices) entry.m_pChannel->Unplug();
}

// Refusing a path that is present keeps the paths unique, which lets Unplug and OpenPath stop at
// the first match.
std::shared_ptr<CHidSimChannel> CSimHidBus::PlugIn(const CSimHidDeviceSpec& spec) {
  std::lock_guard lock(m_pState->m_mutex);
  for (const CSimHidEntry& entry : m_pState->m_devices)
    if (entry.m_spec.m_strPath == spec.m_strPath) return nullptr;
  auto pChannel = std::make_shared<CHidSimChannel>();
  m_pState->m_devices.push_back({spec, pChannel});
  m_pState->RaiseLocked({CHidChange::CHANGE_ADDED, spec.m_strPath});
  return pChannel;
}

bool CSimHidBus::Unplug(const std::string& strPath, bool bNoticed) {
  std::lock_guard lock(m_pState->m_mutex);
  auto& devices = m_pState->m_devices;
  auto it = std::find_if(devices.begin(), devices.end(),
                         [&](const CSimHidEntry& entry) { return entry.m_spec.m_strPath == strPath; });
  if (it == devices.end()) return false;
  // Open handles share the channel, so it lives on for them after the entry is erased.
  it->m_pChannel->Unplug(bNoticed);
  devices.erase(it);
  // Raised after the erase and under the same lock: a watcher that wakes and lists at once waits
  // for the mutex, then finds the device gone.
  m_pState->RaiseLocked({CHidChange::CHANGE_REMOVED, strPath});
  return true;
}

void CSimHidBus::NotifyChange() {
  std::lock_guard lock(m_pState->m_mutex);
  // Passes through RaiseLocked, so SetChangesTold(false) silences this notification too.
  m_pState->RaiseLocked({});
}

void CSimHidBus::SetChangesTold(bool bTold) {
  std::lock_guard lock(m_pState->m_mutex);
  m_pState->m_bChangesTold = bTold;
}

int CSimHidBus::GetOpenCount() {
  std::lock_guard lock(m_pState->m_mutex);
  return m_pState->m_nOpens;
}

void CSimHidBus::SetWatchAvailable(bool bAvailable) {
  std::lock_guard lock(m_pState->m_mutex);
  m_pState->m_bWatchAvailable = bAvailable;
}

int CSimHidBus::GetListingCount() {
  std::lock_guard lock(m_pState->m_mutex);
  return m_pState->m_nListings;
}

bool CSimHidBus::WaitForListingCount(int nCount, int nTimeoutMs) {
  std::unique_lock lock(m_pState->m_mutex);
  // At least nCount, since listings only ever add up and a waiter may wake after several of them.
  return m_pState->m_cvCounts.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                                       [&] { return m_pState->m_nListings >= nCount; });
}

int CSimHidBus::GetWatchCount() {
  std::lock_guard lock(m_pState->m_mutex);
  return static_cast<int>(m_pState->m_watches.size());
}

bool CSimHidBus::WaitForWatchCount(int nCount, int nTimeoutMs) {
  std::unique_lock lock(m_pState->m_mutex);
  // Exactly nCount, since watches come and go; a count that is reached and left again before the
  // waiter runs is missed.
  return m_pState->m_cvCounts.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [&] {
    return static_cast<int>(m_pState->m_watches.size()) == nCount;
  });
}

bool CSimHidBus::SetOpenError(const std::string& strPath, int nOpenError) {
  std::lock_guard lock(m_pState->m_mutex);
  for (CSimHidEntry& entry : m_pState->m_devices) {
    if (entry.m_spec.m_strPath != strPath) continue;
    entry.m_spec.m_nOpenError = nOpenError;
    return true;
  }
  return false;
}

std::vector<CHidInterface> CSimHidBus::ListInterfaces() {
  std::vector<CHidInterface> interfaces;
  {
    std::lock_guard lock(m_pState->m_mutex);
    for (const CSimHidEntry& entry : m_pState->m_devices)
      interfaces.push_back({entry.m_spec.m_strPath, entry.m_spec.m_nVendorId, entry.m_spec.m_nProductId,
                            entry.m_spec.m_bSerialListed ? entry.m_spec.m_strSerial.value_or(L"") : L"",
                            entry.m_spec.m_strPort.value_or(SimDefaultPort(entry.m_spec.m_strPath)),
                            entry.m_spec.m_bSerialListed ? entry.m_spec.m_strProduct.value_or(L"") : L""});
    ++m_pState->m_nListings;
  }
  m_pState->m_cvCounts.notify_all();
  return interfaces;
}

std::unique_ptr<CHidDevice> CSimHidBus::OpenPath(const std::string& strPath, CDeviceOpenError& error) {
  std::lock_guard lock(m_pState->m_mutex);
  // Counted before the outcome is known, so refused opens and unknown paths count as well.
  ++m_pState->m_nOpens;
  for (CSimHidEntry& entry : m_pState->m_devices) {
    if (entry.m_spec.m_strPath != strPath) continue;
    // Checked first, so this errno wins over the EIO below and uses up none of the allowed opens.
    if (entry.m_spec.m_nOpenError != 0) {
      error = SimOpenError(entry.m_spec.m_nOpenError);
      return nullptr;
    }
    if (!entry.m_spec.m_bOpenable || entry.m_spec.m_nOpensAllowed == 0) {
      error = SimOpenError(EIO);
      return nullptr;
    }
    // With 2 allowed, two opens succeed and bring it to 0, and the third gets EIO. The value -1 is
    // never counted down and so sets no limit.
    if (entry.m_spec.m_nOpensAllowed > 0) --entry.m_spec.m_nOpensAllowed;
    return std::make_unique<CSimHidDevice>(entry.m_spec, entry.m_pChannel);
  }
  error = SimOpenError(ENOENT);
  return nullptr;
}

std::unique_ptr<CDeviceHold> CSimHidBus::HoldExclusive(const std::string& strPath, CDeviceOpenError& error) {
  std::lock_guard lock(m_pState->m_mutex);
  const auto& devices = m_pState->m_devices;
  if (std::none_of(devices.begin(), devices.end(),
                   [&](const CSimHidEntry& entry) { return entry.m_spec.m_strPath == strPath; })) {
    error = SimOpenError(ENOENT);
    return nullptr;
  }
  if (std::find(m_pState->m_held.begin(), m_pState->m_held.end(), strPath) != m_pState->m_held.end()) {
    error = SimOpenError(EBUSY);
    return nullptr;
  }
  // The claim is on the path, not on the device: it outlasts an unplug, and a device plugged in
  // again at that path stays held until the CDeviceHold is destroyed.
  m_pState->m_held.push_back(strPath);
  return std::make_unique<CSimHidHold>(m_pState, strPath);
}

bool CSimHidBus::IsHeld(const std::string& strPath) {
  std::lock_guard lock(m_pState->m_mutex);
  return std::find(m_pState->m_held.begin(), m_pState->m_held.end(), strPath) != m_pState->m_held.end();
}

std::unique_ptr<CHidChangeWatch> CSimHidBus::WatchChanges() {
  // Declared outside the locked block on purpose: when the watch is invalid, the early return
  // releases the mutex before the watch is destroyed, and its destructor locks that same mutex.
  std::unique_ptr<CSimHidWatch> pWatch;
  {
    std::lock_guard lock(m_pState->m_mutex);
    if (!m_pState->m_bWatchAvailable) return nullptr;
    pWatch = std::make_unique<CSimHidWatch>(m_pState);
    if (!pWatch->IsValid()) return nullptr;
    m_pState->m_watches.push_back(pWatch.get());
  }
  m_pState->m_cvCounts.notify_all();
  return pWatch;
}
