#pragma once

#include <cstddef>
#include <cstdint>

// Reads nCount bytes at nOffset without moving the descriptor's position,
// in as many reads as it takes; false on an error or an end before them.
bool ReadWholeAt(int nFd, uint64_t nOffset, void* pBuffer, size_t nCount);
