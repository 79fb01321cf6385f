#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/TerminalInfo.h"
#include "platform/HidBus.h"
#include "platform/WakeSignal.h"

// What one listing of the bus found: the terminals it could open, in the
// bus's order, and those present that it could not (this listing or an
// earlier one of the same plug-in).
struct CBusListing {
  std::vector<CTerminalInfo> m_terminals;
  std::vector<CUnopenedTerminal> m_unopened;
  // The bus's generation the listing saw; WaitForChange(m_nGeneration, ...)
  // returns once the bus changed after it.
  uint64_t m_nGeneration = 0;
};

// Whether an open refused with this error may succeed while the device stays
// plugged in: another program holds it, the process is out of descriptors or
// memory, or the device went away under the open. Other causes (EIO: a broken
// port or cable; EACCES, which the udev rule mends at a plug-in) last as
// long as the plug-in.
bool IsPassingOpenError(const CDeviceOpenError& error);

// The process's one watcher of the USB bus: the app creates it and hands it
// to its links. It keeps what it knows of every terminal present (path,
// description, serial number, plug-in number), hears the bus's device
// changes, lists the bus every WATCHER_RELIST_MS as well, and tells a link
// when the terminal it opened is gone.
//
// A plug-in number is new for every add that the watch hears and for every
// path that a listing finds first: a terminal taken away and plugged in again
// at the same path is another plug-in. A listing opens only the terminals it
// does not know yet, and pauses TERMINAL_PAUSE_MS once for all of those it
// opened.
//
// A plug-in whose open failed is listed among the unopened, with the error,
// and a started watcher does not open it again until the plug-in is gone (a
// removal heard, or a listing that no longer finds it or finds another serial
// number at its path): a broken port or cable (EIO), or a refusal (EACCES,
// which the udev rule mends at the next plug-in), stays as it is. Only a
// passing cause (the device held by another program, the process out of
// descriptors or memory, the device gone under the open) is tried again, by
// the first listing after the watcher's next periodic one (which makes a new
// generation for it, so that a station lists): once per WATCHER_RELIST_MS at
// most. A watcher
// never started (a lone link's, --list's) hears no removal, so it cannot tell
// a replug: each of its listings tries every unopened terminal again.
//
// What it costs: one thread and the change watch's descriptor (udev's netlink
// socket; none on Windows, a registry key and an event there) and one wake
// signal, for the whole process. A terminal costs nothing between listings;
// while a listing describes it, its device is open (two hidraw descriptors).
// An open link costs its reader thread, its device and its close signal;
// its removal watching costs no thread and no descriptor.
//
// Threads: List, WaitForChange, Subscribe and Unsubscribe are called from any
// thread. Removals are told on the watcher's own thread only, one at a time;
// without Start they are never told.
class CBusWatcher {
 public:
  // Pauses nMs milliseconds unless the stop comes first; false when stopped.
  using FPause = std::function<bool(const CWakeSignal& stop, int nMs)>;
  using FRemoved = std::function<void()>;

  explicit CBusWatcher(CHidBus& bus);
  // Stops and joins its thread.
  ~CBusWatcher();
  CBusWatcher(const CBusWatcher&) = delete;
  CBusWatcher& operator=(const CBusWatcher&) = delete;

  // Starts the thread; false, with the reason, when no thread (or no signal
  // to stop it) could be had. Without a change watch it runs all the same,
  // on the periodic listing alone.
  bool Start(std::string& strReason);
  // Whether the bus tells its changes (a change watch could be had).
  bool HasChangeEvents() const;

  // A listing now. Terminals known are not opened again; those found new are
  // opened, paused for once, and described.
  CBusListing List();
  // Waits until the bus changed after nSeenGeneration, the stop signal, or
  // the time-out; returns the generation now. Changes are heard by the
  // started watcher (its watch and its periodic listing) and by List.
  uint64_t WaitForChange(uint64_t nSeenGeneration, const CWakeSignal& stop, int nTimeoutMs);
  uint64_t Generation();

  // Asks to be told, once, when the plug-in at the path is gone; plug-in
  // number 0 stands for whichever the watcher knows there now. A plug-in gone
  // already is told at once. Returns the subscription's number.
  uint64_t Subscribe(const std::string& strPath, uint64_t nPlugIn, FRemoved fnRemoved);
  // After it returns, the subscription is never told, nor being told (except
  // when called from inside the telling, on the watcher's own thread).
  void Unsubscribe(uint64_t nSubscription);

  // Tests count the listings' pauses by putting a pause of their own here,
  // before Start and before any listing.
  void SetPause(FPause fnPause) { m_fnPause = std::move(fnPause); }

  CHidBus& Bus() { return m_bus; }

 private:
  struct CKnownTerminal {
    uint64_t m_nPlugIn = 0;
    std::wstring m_strListedSerial;  // as the enumeration gave it at the plug-in's first sight
    bool m_bDescribed = false;
    CTerminalInfo m_info;  // once described
    // Its open failed: listed as this, and not opened again until the
    // watcher's periodic listing makes a passing cause due (a lasting one
    // never is, while a started watcher knows the plug-in).
    bool m_bOpenFailed = false;
    bool m_bRetryDue = false;
    CUnopenedTerminal m_unopened;
  };
  struct CSubscription {
    std::string m_strPath;
    uint64_t m_nPlugIn = 0;
    FRemoved m_fnRemoved;
  };
  struct CToDescribe {
    std::string m_strPath;
    uint64_t m_nPlugIn = 0;
    std::unique_ptr<CHidDevice> m_pDevice;
    CDeviceOpenError m_error;
  };

  void WatcherThread();
  // Takes the changes the watch has pending into what the watcher knows;
  // true when one of them asks for a listing.
  bool DrainChanges();
  // Lists the bus without opening anything: finds plug-ins gone, swapped and
  // new; bRetry (the watcher's own thread, once per WATCHER_RELIST_MS) makes
  // the opens refused for a passing cause due again.
  void Relist(bool bRetry);
  // Takes the bus's interfaces, listed after nEventsBefore changes were
  // heard, into what the watcher knows.
  void ReconcileLocked(const std::vector<CHidInterface>& interfaces, uint64_t nEventsBefore);
  void ForgetLocked(std::map<std::string, CKnownTerminal>::iterator it);
  // Whether a listing opens the plug-in now: not described yet, and not
  // refused lately.
  bool IsToOpenLocked(const CKnownTerminal& known) const;
  uint64_t NewPlugInLocked(const std::string& strPath, const std::wstring& strListedSerial);
  // The bus changed: a new generation, and WaitForChange's waiters woken.
  void BumpLocked();
  // One listing pass; false when a plug-in came or went under it, so that
  // its picture is not the bus's.
  bool ListOnce(CBusListing& listing);
  // Opens the batch, pauses once, reads the strings of those that opened;
  // false when the watcher stopped during the pause.
  bool Describe(std::vector<CToDescribe>& batch, std::vector<CTerminalInfo>& described,
                std::vector<CUnopenedTerminal>& unopened);
  // Tells the subscriptions of the plug-ins gone; on the watcher's thread.
  void TellRemovals();
  void WakeThread();

  CHidBus& m_bus;
  FPause m_fnPause;
  std::unique_ptr<CHidChangeWatch> m_pWatch;
  // Signalled for good when the watcher stops: ends the thread's waits and a listing's pause.
  CWakeSignal m_stopping;
  // Wakes the thread: a stop, or removals to tell.
  CWakeSignal m_wake;
  std::thread m_hThread;
  bool m_bStopping = false;  // under m_mutexState
  // Started: removals are heard, so that a failed open is remembered for
  // its plug-in. Under m_mutexState.
  bool m_bStarted = false;

  // One listing at a time: a second finds what the first described.
  std::mutex m_mutexListing;
  // One drain of the watch at a time, taken before m_mutexState.
  std::mutex m_mutexDrain;

  std::mutex m_mutexState;
  std::map<std::string, CKnownTerminal> m_known;  // the terminals present, by path
  // The number of the last change heard for a path: a listing taken before
  // it does not undo it.
  std::map<std::string, uint64_t> m_lastEvent;
  uint64_t m_nEvents = 0;
  uint64_t m_nGeneration = 0;
  uint64_t m_nLastPlugIn = 0;
  std::vector<CWakeSignal*> m_waiters;  // the WaitForChange calls waiting on a stop of their own
  std::vector<uint64_t> m_gonePlugIns;  // to be told
  std::map<uint64_t, CSubscription> m_subscriptions;
  uint64_t m_nLastSubscription = 0;
  uint64_t m_nTelling = 0;  // the subscription being told now
  std::condition_variable m_cvTold;
};
