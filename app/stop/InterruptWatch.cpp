#include "app/stop/InterruptWatch.h"

#include <chrono>
#include <system_error>

#include "app/stop/RunStop.h"
#include "platform/StopSignals.h"

namespace {

// How long the ending thread leaves the main thread to end the run itself.
constexpr int INTERRUPT_GRACE_MS = 1000;

}  // namespace

CInterruptWatch::CInterruptWatch(CRunStop& stop) : m_stop(stop), m_pSignals(CStopSignals::Take()) {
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
  if (!m_pSignals) return;
  // While the watch thread still reads a second signal.
  m_stop.EndIfInterrupted();
  StopThreads();
  // Nobody reads the signals from here on: they act as by default, so that
  // none goes unheard while the process ends.
  m_pSignals.reset();
  CStopSignals::RestoreDefaults();
  // A signal that came just before the threads stopped.
  m_stop.EndIfInterrupted();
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

// Reads the signals and nothing else: the first goes to the ending thread (or
// to the station), a second ends the program.
void CInterruptWatch::WatchThread() {
  int nSignal = m_pSignals->Wait(-1);
  if (nSignal <= 0) return;
  if (!CStopSignals::IsHangUp(nSignal) && m_stop.RequestStationStop(nSignal)) {
    // The upgrades under way finish on their own time-outs; a second signal
    // cuts them short, and a hang-up, which leaves no time to finish, ends
    // the run as an interruption does.
    nSignal = m_pSignals->Wait(-1);
    if (nSignal <= 0) return;
    if (!CStopSignals::IsHangUp(nSignal)) m_stop.EndAtOnce(nSignal);
  }
  m_stop.Interrupt(nSignal);
  // A station waiting for terminals wakes, and ends as interrupted.
  m_stop.RequestStationStop(nSignal);
  {
    std::lock_guard lock(m_mutexState);
    m_nFirstSignal = nSignal;
  }
  m_cvState.notify_all();
  const int nSecond = m_pSignals->Wait(-1);
  if (nSecond > 0) m_stop.EndAtOnce(nSecond);
  // Woken: the main thread is ending the run, as interrupted.
}

void CInterruptWatch::EndingThread() {
  std::unique_lock lock(m_mutexState);
  m_cvState.wait(lock, [this] { return m_nFirstSignal != 0 || m_bStopping; });
  if (m_bStopping) return;  // the main thread ends the run, as interrupted if it was
  const int nSignal = m_nFirstSignal;
  lock.unlock();
  m_stop.Registry().CloseAll();
  lock.lock();
  // At the Enter prompt the run is over and its output written: the main
  // thread, blocked in its read, is given no grace.
  if (!m_stop.IsAtEnterPrompt() &&
      m_cvState.wait_for(lock, std::chrono::milliseconds(INTERRUPT_GRACE_MS), [this] { return m_bStopping; }))
    return;
  lock.unlock();
  m_stop.EndInterrupted(nSignal, false);
}

void EndWhenInterrupted(CRunStop& stop, int nTimeoutMs) {
  stop.WaitInterrupted(nTimeoutMs);
  stop.EndIfInterrupted();
}
