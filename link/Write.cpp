#include "link/TerminalLink.h"

int32_t CTerminalLink::Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) {
  *pError = 0;
  CUsageScope usage(m_gateUsage);
  if (!usage) {
    *pError = ERR_PORT_CLOSED;
    return 0;
  }
  if (nCount <= 0) return 0;
  const int32_t nWritten = m_pPort->Write(pBytes, nCount, pError, *m_pClock);
  // Inside the usage scope, so the port is still there to be woken.
  if (*pError != 0 && m_pPort->WasRemoved()) LosePort();
  return nWritten;
}
