#pragma once

// A descriptor that poll() reports readable once Signal() has been called, and
// stays readable until Clear(): one signal wakes every present and later waiter.
class CWakeSignal {
 public:
  CWakeSignal();
  ~CWakeSignal();
  CWakeSignal(const CWakeSignal&) = delete;
  CWakeSignal& operator=(const CWakeSignal&) = delete;

  bool IsValid() const { return m_nFd >= 0; }
  int Fd() const { return m_nFd; }
  void Signal();
  // Takes the signal back, as a device-change notification is once handled.
  void Clear();
  // Blocks until signalled or the time-out (-1: until signalled); true when signalled.
  bool Wait(int nTimeoutMs) const;

 private:
  int m_nFd;
};
