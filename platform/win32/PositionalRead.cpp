#include "platform/win32/PositionalRead.h"

bool ReadWholeAt(HANDLE hFile, uint64_t nOffset, void* pBuffer, size_t nCount) {
  // One ReadFile takes at most a DWORD's worth; a gibibyte keeps it well below.
  constexpr size_t READ_CHUNK = size_t{1} << 30;
  auto* pNext = static_cast<char*>(pBuffer);
  while (nCount > 0) {
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(nOffset & 0xFFFFFFFFu);
    place.OffsetHigh = static_cast<DWORD>(nOffset >> 32);
    const DWORD nWanted = static_cast<DWORD>(nCount < READ_CHUNK ? nCount : READ_CHUNK);
    DWORD nRead = 0;
    if (!ReadFile(hFile, pNext, nWanted, &nRead, &place) || nRead == 0) return false;
    pNext += nRead;
    nOffset += nRead;
    nCount -= nRead;
  }
  return true;
}
