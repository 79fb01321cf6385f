#pragma once

#include <string>

// A pipe whose both ends the test holds: the child writes into it, the test
// reads what came or fills it to the brim, so that the child's next write
// blocks for as long as the test likes.
class CHeldPipe {
 public:
  CHeldPipe();
  ~CHeldPipe();
  CHeldPipe(const CHeldPipe&) = delete;
  CHeldPipe& operator=(const CHeldPipe&) = delete;

  bool IsValid() const { return m_bValid; }
  int WriteEnd() const { return m_anFds[1]; }

  // True once what came holds strText; false after the time-out.
  bool ReadUntil(const std::string& strText, int nTimeoutMs);
  // Fills the pipe until not one byte more fits. Written through a
  // non-blocking description of its own: the child's end stays blocking.
  bool Fill();

 private:
  int m_anFds[2] = {-1, -1};
  bool m_bValid = false;
  std::string m_strRead;
};
