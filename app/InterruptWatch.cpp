#include "app/InterruptWatch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "app/Globals.h"
#include "app/LiveLinks.h"
#include "link/TerminalLink.h"
#include "package/PackageFile.h"
#include "platform/ConsoleLines.h"
#include "platform/StopSignals.h"
#include "platform/WakeSignal.h"

namespace {

// How long the ending thread leaves the main thread to end the run itself.
constexpr int INTERRUPT_GRACE_MS = 1000;
// How long a second signal waits for a package that another thread holds.
constexpr int INTERRUPT_REMOVAL_WAIT_MS = 500;

std::atomic<int> g_nInterruptSignal{0};
// Announce that g_nInterruptSignal was set, to a main thread waiting for it.
std::mutex g_mutexInterrupt;
std::condition_variable g_cvInterrupt;

// The watch station's stop: while set, the first signal asks the station to
// stop (g_nStopRequest, g_pStopWake) instead of interrupting the run.
std::mutex g_mutexStopRequest;
CWakeSignal* g_pStopWake = nullptr;  // under g_mutexStopRequest
std::atomic<int> g_nStopRequest{0};


// The first thread to get here (the main or the ending thread) ends the
// process; the other waits for that. The watch thread never comes here: the
// one inside may be stuck writing to a full pipe.
[[noreturn]] void EndInterrupted(int nSignal, bool bFlushOutput) {
  static std::mutex s_mutexEnding;
  s_mutexEnding.lock();
  LiveLinks().CloseAll();
  RemoveBuiltPackage();
  // The main thread may be blocked writing to a standard output nobody reads;
  // only the main thread itself flushes it.
  if (bFlushOutput) std::fflush(stdout);
  WriteClosingErrorLine("brimload: interrupted by %s: the transfer was stopped and the link closed",
                        CStopSignals::Name(nSignal));
  std::_Exit(128 + nSignal);
}

// Removes the package and ends at once, without waiting for anything that
// could block for good.
[[noreturn]] void EndAtOnce(int nSignal) {
  RemoveBuiltPackageWithin(INTERRUPT_REMOVAL_WAIT_MS);
  std::_Exit(128 + nSignal);
}

}  // namespace

CInterruptWatch::CInterruptWatch(CTerminalLink& link) : m_link(link), m_pSignals(CStopSignals::Take()) {
  LiveLinks().Add(link);
  if (!m_pSignals) return;
  try {
    m_hEndingThread = std::thread([this] { EndingThread(); });
    m_hWatchThread = std::thread([this] { WatchThread(); });
  } catch (const std::system_error&) {
    // Without the threads the signals must end the program as they would by
    // default, or Ctrl-C would do nothing.
    StopThreads();
    m_pSignals.reset();
    CStopSignals::RestoreDefaults();
  }
}

CInterruptWatch::~CInterruptWatch() {
  EndWatch();
  LiveLinks().Remove(m_link);
}

void CInterruptWatch::EndWatch() {
  if (!m_pSignals) return;
  // While the watch thread still reads a second signal.
  EndIfInterrupted();
  StopThreads();
  // Nobody reads the signals from here on: they act as by default, so that
  // none goes unheard while the process ends.
  m_pSignals.reset();
  CStopSignals::RestoreDefaults();
  // A signal that came just before the threads stopped.
  EndIfInterrupted();
}

void CInterruptWatch::StopThreads() {
  {
    std::lock_guard lock(m_mutexState);
    m_bStopping = true;
  }
  m_cvState.notify_all();
  if (m_hWatchThread.joinable()) {
    m_pSignals->Wake();
    m_hWatchThread.join();
  }
  if (m_hEndingThread.joinable()) m_hEndingThread.join();
}

// Reads the signals and nothing else: the first goes to the ending thread, a
// second ends the program.
void CInterruptWatch::WatchThread() {
  const int nSignal = m_pSignals->Wait(-1);
  if (nSignal <= 0) return;
  if (RequestStationStop(nSignal)) {
    // The upgrades under way finish on their own time-outs; only a second
    // signal cuts them short.
    const int nSecond = m_pSignals->Wait(-1);
    if (nSecond > 0) EndAtOnce(nSecond);
    return;
  }
  {
    // Under the lock, so that a main thread waiting in EndWhenInterrupted cannot miss it.
    std::lock_guard<std::mutex> lock(g_mutexInterrupt);
    g_nInterruptSignal.store(nSignal);
  }
  g_cvInterrupt.notify_all();
  {
    std::lock_guard lock(m_mutexState);
    m_nFirstSignal = nSignal;
  }
  m_cvState.notify_all();
  const int nSecond = m_pSignals->Wait(-1);
  if (nSecond > 0) EndAtOnce(nSecond);
  // Woken: the main thread is ending the run, as interrupted.
}

void CInterruptWatch::EndingThread() {
  std::unique_lock lock(m_mutexState);
  m_cvState.wait(lock, [this] { return m_nFirstSignal != 0 || m_bStopping; });
  if (m_bStopping) return;  // the main thread ends the run, as interrupted if it was
  const int nSignal = m_nFirstSignal;
  lock.unlock();
  LiveLinks().CloseAll();
  lock.lock();
  if (m_cvState.wait_for(lock, std::chrono::milliseconds(INTERRUPT_GRACE_MS), [this] { return m_bStopping; })) return;
  lock.unlock();
  EndInterrupted(nSignal, false);
}

void EndIfInterrupted() {
  const int nSignal = g_nInterruptSignal.load();
  if (nSignal != 0) EndInterrupted(nSignal, true);
}

void EndWhenInterrupted(int nTimeoutMs) {
  {
    std::unique_lock<std::mutex> lock(g_mutexInterrupt);
    g_cvInterrupt.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                           [] { return g_nInterruptSignal.load() != 0; });
  }
  EndIfInterrupted();
}

bool IsInterrupted() { return g_nInterruptSignal.load() != 0; }

int InterruptSignal() { return g_nInterruptSignal.load(); }

void SetStopFinishesUpgrades(CWakeSignal* pStopWake) {
  std::lock_guard lock(g_mutexStopRequest);
  g_pStopWake = pStopWake;
  if (pStopWake != nullptr) g_nStopRequest.store(0);
}

bool RequestStationStop(int nSignal) {
  std::lock_guard lock(g_mutexStopRequest);
  if (g_pStopWake == nullptr) return false;
  g_nStopRequest.store(nSignal);
  g_pStopWake->Signal();
  return true;
}

int StopRequestSignal() { return g_nStopRequest.load(); }
