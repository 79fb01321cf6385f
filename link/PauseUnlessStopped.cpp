#include "link/PauseUnlessStopped.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

bool PauseUnlessStopped(const std::stop_token& stop, int nMs) {
  const auto pause = std::chrono::milliseconds(nMs);
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  std::mutex mutex;
  std::condition_variable cvStopped;
  bool bStopped = false;
  // Runs at once when the stop came earlier; its destructor waits for a run
  // on another thread, so the locals outlive every use by it.
  std::stop_callback onStop(stop, [&] {
    std::lock_guard lock(mutex);
    bStopped = true;
    cvStopped.notify_all();
  });
  std::unique_lock lock(mutex);
  cvStopped.wait_for(lock, pause, [&] { return bStopped; });
  return !bStopped;
}
