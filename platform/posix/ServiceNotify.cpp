#include "platform/ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

CServiceNotify::CServiceNotify() {
  const char* pszSocket = std::getenv("NOTIFY_SOCKET");
  m_bAsked = pszSocket != nullptr && pszSocket[0] != '\0';
  uint64_t nWatchdogUs = 0;
  // Only for this process: a WATCHDOG_PID of another's (a parent's) says no.
  if (m_bAsked && sd_watchdog_enabled(0, &nWatchdogUs) > 0 && nWatchdogUs > 0) {
    const uint64_t nHalfMs = nWatchdogUs / 2000;
    m_nWatchdogIntervalMs = nHalfMs == 0 ? 1 : nHalfMs > 3600000 ? 3600000 : static_cast<int>(nHalfMs);
  }
}

void CServiceNotify::Tell(const std::string& strState) const {
  // A manager that went away: nothing the run could mend. One whose socket
  // is full holds the send until it reads (sd_notify blocks; systemd reads
  // at once).
  if (m_bAsked) sd_notify(0, strState.c_str());
}

void CServiceNotify::Ready() const { Tell("READY=1"); }
void CServiceNotify::Alive() const { Tell("WATCHDOG=1"); }
void CServiceNotify::Stopping() const { Tell("STOPPING=1"); }

void CServiceNotify::Status(const std::string& strLine) const {
  // One line: a line end would end the assignment.
  std::string strStatus = "STATUS=";
  for (char c : strLine) strStatus += c == '\n' ? ' ' : c;
  Tell(strStatus);
}
