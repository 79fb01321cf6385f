#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "app/stop/UpgradeRegistry.h"

class CWakeSignal;

// How a run stops: the stop signal that interrupted it, the station's gentler
// stop, and the upgrades under way that an ending must close and record. One
// per run, made by the main function and handed down; the interrupt watch
// (app/stop/InterruptWatch.h) sets it from the signals.
class CRunStop {
 public:
  CRunStop() = default;
  CRunStop(const CRunStop&) = delete;
  CRunStop& operator=(const CRunStop&) = delete;

  CUpgradeRegistry& Registry() { return m_registry; }

  // The first stop signal interrupts the run (unless a station takes it).
  void Interrupt(int nSignal);
  bool IsInterrupted() const { return m_nInterruptSignal.load() != 0; }
  int InterruptSignal() const { return m_nInterruptSignal.load(); }
  // Waits at most nTimeoutMs for an interruption; true when one came.
  bool WaitInterrupted(int nTimeoutMs);

  // The station's stop. While pStopWake is set, the first stop signal does not
  // interrupt the run: it sets StationStopSignal and signals pStopWake, the
  // links stay open and the upgrades under way finish. Null puts the usual
  // interruption back; setting one clears an earlier request.
  void SetStationWake(CWakeSignal* pStopWake);
  // What the first stop signal does while a station is set (and what tests do
  // in its place): false when none is.
  bool RequestStationStop(int nSignal);
  int StationStopSignal() const { return m_nStationStop.load(); }

  // Whether a stop signal has come, whatever it did (interrupted the run or
  // stopped a station): a termination request, after which nothing waits for
  // a person.
  bool HasStopSignal() const { return IsInterrupted() || StationStopSignal() != 0; }

  // The run is over with nStatus (only its Enter prompt is left): a stop
  // signal from now on ends the program with that status, and says nothing
  // of a transfer.
  void SetRunEnded(int nStatus) { m_nRunEnded.store(nStatus); }
  // The main thread waits at the Enter prompt, its output flushed: a stop
  // signal ends the program at once, with nothing left to give time to.
  void SetAtEnterPrompt() { m_bAtEnterPrompt.store(true); }
  bool IsAtEnterPrompt() const { return m_bAtEnterPrompt.load(); }

  // The main thread's check after each step: ends the program as interrupted
  // when a stop signal has come.
  void EndIfInterrupted();
  // Ends the program as interrupted: closes every link, records every upgrade
  // under way, removes the package, says so and exits with 128 + nSignal. The
  // first thread to get here ends the process; another waits for it.
  // bFlushOutput: only the main thread flushes standard output, which may be
  // blocked on a reader that is gone.
  [[noreturn]] void EndInterrupted(int nSignal, bool bFlushOutput);
  // A second signal: records every upgrade under way, removes the package and
  // exits within a bounded time, whatever blocks; standard error says so when
  // it can within that time.
  [[noreturn]] void EndAtOnce(int nSignal);

 private:
  // Ends the program with the run's own status once the run is over.
  void EndIfRunEnded(bool bFlushOutput);
  CUpgradeRegistry m_registry;
  std::atomic<int> m_nInterruptSignal{0};
  std::mutex m_mutexInterrupt;  // announces m_nInterruptSignal to a waiting main thread
  std::condition_variable m_cvInterrupt;
  std::mutex m_mutexStation;
  CWakeSignal* m_pStationWake = nullptr;  // under m_mutexStation
  std::atomic<int> m_nStationStop{0};
  std::atomic<int> m_nRunEnded{-1};
  std::atomic<bool> m_bAtEnterPrompt{false};
  std::mutex m_mutexEnding;  // the one ending; never released
};
