#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

class CRunStop;
class CStopSignals;

// Ends a run that a stop signal (Ctrl-C, terminate, hang-up) interrupts: the
// ending thread closes the links of the upgrades under way, which ends each
// transfer within a moment; the main thread, finding its operation failed,
// ends the run at its next check. Should the main thread not get there within
// a second (it may be waiting for Enter, or joining a slow upgrade), the
// ending thread ends the run itself (at once when the main thread waits at
// the Enter prompt, see CRunStop::SetAtEnterPrompt). Either way every upgrade
// under way is recorded, the package is removed, standard error says what
// happened, nothing waits for Enter, and the exit status is 128 + the signal
// (the run's own once it is over). A second
// signal ends the program at once (CRunStop::EndAtOnce). The watch thread,
// which reads the signals, does nothing else that could block for good, so
// that an ending stuck in a write to a full pipe never keeps it from the
// second. While a station is set (CRunStop::SetStationWake), an interrupt or
// terminate signal only asks it to stop; a hang-up (on Windows the console
// window closing, the session ending) still ends the run, as the system
// allows only a few seconds before it ends the process itself.
class CInterruptWatch {
 public:
  // Takes the stop signals; call before any other thread starts.
  explicit CInterruptWatch(CRunStop& stop);
  // Stops both threads; a run that was interrupted meanwhile ends here.
  ~CInterruptWatch();
  CInterruptWatch(const CInterruptWatch&) = delete;
  CInterruptWatch& operator=(const CInterruptWatch&) = delete;

 private:
  void WatchThread();
  void EndingThread();
  void StopThreads();

  CRunStop& m_stop;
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

// How long a console read that a stop key cut short waits for the signal.
constexpr int INTERRUPT_SIGNAL_WAIT_MS = 5000;

// For the main thread after a read that a stop key cut short: waits, at most
// nTimeoutMs, for the watch thread to take the stop signal, and then ends the
// program as interrupted; returns when none came.
void EndWhenInterrupted(CRunStop& stop, int nTimeoutMs);
