/*
 * Wraps a Win32 event with which one thread ends the waits of others. The event stays set, so a
 * Signal given before the wait begins is not lost, and waiting does not use it up: later waits
 * return at once until Clear. A handle of 0 means that there is no event.
 */
#include "platform/WakeSignal.h"

#include "platform/win32/NativeHandle.h"

// A manual-reset event: set from Signal() until Clear() resets it.
CWakeSignal::CWakeSignal() : m_nHandle(AsInteger(CreateEventA(nullptr, TRUE, FALSE, nullptr))) {}

CWakeSignal::~CWakeSignal() {
  if (m_nHandle != 0) CloseHandle(AsHandle(m_nHandle));
}

bool CWakeSignal::IsValid() const { return m_nHandle != 0; }

void CWakeSignal::Signal() { SetEvent(AsHandle(m_nHandle)); }

void CWakeSignal::Clear() { ResetEvent(AsHandle(m_nHandle)); }

// False for a time-out and for a failed wait alike.
bool CWakeSignal::Wait(int nTimeoutMs) const {
  return WaitForSingleObject(AsHandle(m_nHandle), WaitMilliseconds(nTimeoutMs)) == WAIT_OBJECT_0;
}

EEitherWait WaitForEither(const CWakeSignal& first, const CWakeSignal& second, int nTimeoutMs) {
  // WaitForMultipleObjects reports the lowest index of those set: the first.
  HANDLE ah[2] = {AsHandle(first.NativeHandle()), AsHandle(second.NativeHandle())};
  switch (WaitForMultipleObjects(2, ah, FALSE, WaitMilliseconds(nTimeoutMs))) {
    case WAIT_OBJECT_0: return EITHER_FIRST;
    case WAIT_OBJECT_0 + 1: return EITHER_SECOND;
    case WAIT_TIMEOUT: return EITHER_TIMEOUT;
    default: return EITHER_FAILED;
  }
}
