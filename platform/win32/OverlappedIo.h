#pragma once

#include <windows.h>

// Waiting for an overlapped read or write, the way every port of the link
// waits: for the operation, a wake signal and a time-out together.

enum EOverlappedWait {
  OVERLAPPED_DONE,     // the operation completed; nBytes tells how much it moved
  OVERLAPPED_FAILED,   // it completed with an error; nError tells which
  OVERLAPPED_WOKEN,    // the wake handle was set first: the operation is still pending
  OVERLAPPED_TIMEOUT,  // the time-out passed: the operation is still pending
};

// Starts nothing: waits for an operation on hFile that returned ERROR_IO_PENDING.
// hWake may be null; nTimeoutMs may be INFINITE.
EOverlappedWait AwaitOverlapped(HANDLE hFile, OVERLAPPED& ov, HANDLE hWake, DWORD nTimeoutMs, DWORD& nBytes,
                                DWORD& nError);

// Cancels a pending operation and waits until the system has let go of its
// buffer; returns the bytes it moved before the cancel took hold (0 mostly).
DWORD CancelOverlapped(HANDLE hFile, OVERLAPPED& ov);
