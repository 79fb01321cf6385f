#include "platform/win32/OverlappedIo.h"

EOverlappedWait AwaitOverlapped(HANDLE hFile, OVERLAPPED& ov, HANDLE hWake, DWORD nTimeoutMs, DWORD& nBytes,
                                DWORD& nError) {
  nBytes = 0;
  nError = 0;
  // The wake handle first: when both are set, closing wins over more I/O.
  HANDLE ah[2] = {hWake, ov.hEvent};
  const DWORD nCount = hWake != nullptr ? 2 : 1;
  const DWORD r = WaitForMultipleObjects(nCount, hWake != nullptr ? ah : ah + 1, FALSE, nTimeoutMs);
  if (r == WAIT_TIMEOUT) return OVERLAPPED_TIMEOUT;
  if (hWake != nullptr && r == WAIT_OBJECT_0) return OVERLAPPED_WOKEN;
  if (r != WAIT_OBJECT_0 + nCount - 1) {
    // The wait itself failed: the operation may still be pending, so it is
    // cancelled here, never left holding the caller's buffer.
    nError = GetLastError();
    CancelOverlapped(hFile, ov);
    return OVERLAPPED_FAILED;
  }
  if (GetOverlappedResult(hFile, &ov, &nBytes, FALSE)) return OVERLAPPED_DONE;
  nError = GetLastError();
  return OVERLAPPED_FAILED;
}

DWORD CancelOverlapped(HANDLE hFile, OVERLAPPED& ov) {
  CancelIoEx(hFile, &ov);
  // A cancelled operation completes at once; until it has, the system may
  // still write into the caller's buffer.
  DWORD nBytes = 0;
  if (!GetOverlappedResult(hFile, &ov, &nBytes, TRUE)) nBytes = 0;
  return nBytes;
}
