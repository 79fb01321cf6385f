#include "platform/posix/PositionalRead.h"

#include <unistd.h>

#include <cerrno>

bool ReadWholeAt(int nFd, uint64_t nOffset, void* pBuffer, size_t nCount) {
  auto* pNext = static_cast<char*>(pBuffer);
  while (nCount > 0) {
    const ssize_t nRead = pread(nFd, pNext, nCount, static_cast<off_t>(nOffset));
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead <= 0) return false;
    pNext += nRead;
    nOffset += static_cast<uint64_t>(nRead);
    nCount -= static_cast<size_t>(nRead);
  }
  return true;
}
