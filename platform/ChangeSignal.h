#pragma once

// A descriptor that poll() reports readable from Raise() until Clear(); unlike
// a wake signal it can be taken back, as a device-change notification is.
class CChangeSignal {
 public:
  CChangeSignal();
  ~CChangeSignal();
  CChangeSignal(const CChangeSignal&) = delete;
  CChangeSignal& operator=(const CChangeSignal&) = delete;

  bool IsValid() const { return m_nFd >= 0; }
  int Fd() const { return m_nFd; }
  void Raise();
  void Clear();

 private:
  int m_nFd;
};
