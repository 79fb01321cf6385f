#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CStopSignals;
class CTerminalLink;
class CWakeSignal;

// Ends a run that a stop signal (Ctrl-C, terminate, hang-up) interrupts: the
// ending thread closes the live links (app/LiveLinks.h: the given link, and
// each link of a parallel run), which ends the transfer under way within a
// moment; the main thread, finding its operation failed, ends the run at its
// next check. Should the main thread not get there within a second (it may be
// waiting for Enter, or joining a large package), the ending thread ends the
// run itself. Either way the package is removed, standard error says what
// happened, nothing waits for Enter, and the exit status is 128 + the signal.
// A second signal ends the program at once: the watch thread, which reads the
// signals, does nothing else that could block (no link, no output), so that
// an ending stuck in a write to a full pipe never keeps it from the second.
class CInterruptWatch {
 public:
  // Takes the stop signals; call before any other thread starts.
  explicit CInterruptWatch(CTerminalLink& link);
  // Stops both threads; a run that was interrupted meanwhile ends here.
  ~CInterruptWatch();
  CInterruptWatch(const CInterruptWatch&) = delete;
  CInterruptWatch& operator=(const CInterruptWatch&) = delete;

 private:
  void WatchThread();
  void EndingThread();
  void StopThreads();
  // What the destructor does while the link is still in the live set.
  void EndWatch();

  CTerminalLink& m_link;
  std::unique_ptr<CStopSignals> m_pSignals;
  // The first signal for the ending thread, or the stop; held only to read
  // or set them, never across anything that blocks.
  std::mutex m_mutexState;
  std::condition_variable m_cvState;
  int m_nFirstSignal = 0;
  bool m_bStopping = false;
  std::thread m_hEndingThread;
  std::thread m_hWatchThread;
};

// The main thread's check after each step of the run: ends the program as
// interrupted when a stop signal has come.
void EndIfInterrupted();

// How long a console read that a stop key cut short waits for the signal.
constexpr int INTERRUPT_SIGNAL_WAIT_MS = 5000;

// For the main thread after a read that a stop key cut short: waits, at most
// nTimeoutMs, for the watch thread to take the stop signal, and then ends the
// program as interrupted; returns when none came.
void EndWhenInterrupted(int nTimeoutMs);

// Whether a stop signal has interrupted the run, for threads that must not
// end the program themselves (the upgrades of a parallel run); and which one.
bool IsInterrupted();
int InterruptSignal();

// The watch station's stop. While pStopWake is set, the first stop signal
// does not interrupt the run: it sets StopRequestSignal and signals pStopWake,
// the links stay open and the upgrades under way finish; a second signal
// still ends the program at once. Null puts the usual interruption back;
// setting one clears an earlier request.
void SetStopFinishesUpgrades(CWakeSignal* pStopWake);
// What the first stop signal does while a station is set (and what tests do
// in its place): false when none is.
bool RequestStationStop(int nSignal);
// The signal that asked the station to stop, 0 while none has.
int StopRequestSignal();
