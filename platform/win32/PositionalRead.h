#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Reads nCount bytes at nOffset of a synchronous handle (the OVERLAPPED's
// offset), in as many reads as it takes; false on an error or an end before
// them.
bool ReadWholeAt(HANDLE hFile, uint64_t nOffset, void* pBuffer, size_t nCount);
