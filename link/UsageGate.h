#pragma once

#include <condition_variable>
#include <mutex>

// Lets the main thread's port operations run while the link is open, and lets
// Close (from any thread) wait until none of them is still inside before it
// releases what they use. Once closing has begun nobody new gets in.
class CUsageGate {
 public:
  // Opens the gate; called when the link's resources are all in place.
  void Open();
  // False when the link is closed or closing.
  bool Enter();
  void Leave();
  bool IsOpen();
  // Refuses newcomers from now on.
  void Shut();
  // Returns once every user has left. The users' own waits are bounded and
  // woken by Close, so this wait is bounded too.
  void WaitIdle();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cvIdle;
  int m_nUsers = 0;
  bool m_bOpen = false;
};

class CUsageScope {
 public:
  explicit CUsageScope(CUsageGate& gate) : m_gate(gate), m_bEntered(gate.Enter()) {}
  ~CUsageScope() {
    if (m_bEntered) m_gate.Leave();
  }
  CUsageScope(const CUsageScope&) = delete;
  CUsageScope& operator=(const CUsageScope&) = delete;
  explicit operator bool() const { return m_bEntered; }

 private:
  CUsageGate& m_gate;
  bool m_bEntered;
};
