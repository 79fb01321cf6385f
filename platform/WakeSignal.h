#pragma once

#include <cstdint>

// A signal that, once given, wakes every present and later waiter until it
// is taken back: how Close wakes a reader or writer blocked on a port, and how
// a device change or a stop wakes the removal monitor.
class CWakeSignal {
 public:
  CWakeSignal();
  ~CWakeSignal();
  CWakeSignal(const CWakeSignal&) = delete;
  CWakeSignal& operator=(const CWakeSignal&) = delete;

  // False when the system could not provide one.
  bool IsValid() const;
  void Signal();
  // Takes the signal back, as a device-change notification is once handled.
  void Clear();
  // Blocks until signalled or the time-out (-1: until signalled); true when signalled.
  bool Wait(int nTimeoutMs) const;

  // The system object behind it, for the platform layer's own waits only.
  intptr_t NativeHandle() const { return m_nHandle; }

 private:
  intptr_t m_nHandle;
};

// What WaitForEither found.
enum EEitherWait { EITHER_TIMEOUT, EITHER_FIRST, EITHER_SECOND, EITHER_FAILED };

// Waits until one of two signals is given (the first is reported when both
// are) or the time-out passes (-1: no time-out).
EEitherWait WaitForEither(const CWakeSignal& first, const CWakeSignal& second, int nTimeoutMs);
