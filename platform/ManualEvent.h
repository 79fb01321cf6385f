#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A manual-reset event: stays set until reset, wakes every waiter.
class CManualEvent {
 public:
  void Set();
  void Reset();
  bool IsSet();
  // True when the event was set within the time-out.
  bool Wait(uint32_t nTimeoutMs);

 private:
  std::mutex m_mutex;
  std::condition_variable m_cvSet;
  bool m_bSet = false;
};
