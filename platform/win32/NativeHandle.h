#pragma once

#include <windows.h>

#include <cstdint>

// The platform headers keep Win32 handles as intptr_t, so that they stay free
// of <windows.h>.
inline HANDLE AsHandle(intptr_t nHandle) { return reinterpret_cast<HANDLE>(nHandle); }
inline intptr_t AsInteger(HANDLE hHandle) { return reinterpret_cast<intptr_t>(hHandle); }

// A time-out in the platform headers' terms (-1: none) as Win32 waits take it.
inline DWORD WaitMilliseconds(int nTimeoutMs) { return nTimeoutMs < 0 ? INFINITE : static_cast<DWORD>(nTimeoutMs); }
