#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One host connection to the simulated USB bus (a SOCK_SEQPACKET socket):
// its owner thread receives on it; any thread may send or shut it down.
class CBusConnection {
 public:
  explicit CBusConnection(int nFd) : m_nFd(nFd) {}
  ~CBusConnection();
  CBusConnection(const CBusConnection&) = delete;
  CBusConnection& operator=(const CBusConnection&) = delete;

  // One message into abMessage; false at the end of the connection or on a failure.
  bool Receive(std::vector<uint8_t>& abMessage);
  // Sends one message whole. bDropWhenFull: a host that does not read, as the
  // second handle of a device opened twice, loses it as hidraw loses reports
  // nobody reads; otherwise the send waits for room.
  bool Send(const std::vector<uint8_t>& abMessage, bool bDropWhenFull = false);
  // Ends the connection for both sides: the host sees the device gone, and
  // the owner's Receive returns.
  void Shutdown();

  void SetPeer(pid_t nPid, const std::string& strName) {
    m_nPid = nPid;
    m_strName = strName;
  }
  pid_t Pid() const { return m_nPid; }

 private:
  int m_nFd;
  pid_t m_nPid = 0;
  std::string m_strName;
};
