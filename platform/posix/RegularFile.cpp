#include "platform/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/ConsoleLines.h"

namespace {

const char* KindOf(mode_t nMode) {
  if (S_ISDIR(nMode)) return "a folder";
  if (S_ISFIFO(nMode)) return "a FIFO";
  if (S_ISCHR(nMode)) return "a character device";
  if (S_ISBLK(nMode)) return "a block device";
  if (S_ISSOCK(nMode)) return "a socket";
  return "of an unknown kind";
}

bool Refuse(const char* pszPath) {
  WriteFailureLine("brimload: cannot read %s: %s", pszPath, std::strerror(errno));
  return false;
}

bool IsRegular(const char* pszPath, const struct stat& status) {
  if (S_ISREG(status.st_mode)) return true;
  WriteErrorLine("brimload: %s is %s, not a regular file", pszPath, KindOf(status.st_mode));
  return false;
}

}  // namespace

CRegularFile::~CRegularFile() {
  if (m_hFile != FILE_NONE) close(static_cast<int>(m_hFile));
}

bool CRegularFile::Open(const char* pszPath) {
  if (m_hFile != FILE_NONE) close(static_cast<int>(m_hFile));
  // Reset before the checks, so that a failed Open leaves no closed descriptor number for Read or
  // the destructor to use.
  m_hFile = FILE_NONE;
  // Judged before opening: opening a FIFO or a device can block or act on it.
  struct stat status {};
  if (stat(pszPath, &status) != 0) return Refuse(pszPath);
  if (!IsRegular(pszPath, status)) return false;
  // O_NONBLOCK keeps open from waiting should a FIFO have taken the name since the check; O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int nFd = open(pszPath, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (nFd < 0) return Refuse(pszPath);
  // And judged again as opened: the name may have been replaced in between.
  if (fstat(nFd, &status) != 0 || !IsRegular(pszPath, status)) {
    close(nFd);
    return false;
  }
  m_hFile = nFd;
  m_strPath = pszPath;
  m_nSize = static_cast<uint64_t>(status.st_size);
  return true;
}

bool CRegularFile::Read(void* pBuffer, size_t nCount) {
  if (m_hFile == FILE_NONE) return false;
  auto* pNext = static_cast<uint8_t*>(pBuffer);
  // read may give less than asked: if 100 bytes come as 60 and 40, pNext moves on by 60 and nCount
  // falls to 40, then to 0.
  while (nCount > 0) {
    const ssize_t nRead = read(static_cast<int>(m_hFile), pNext, nCount);
    if (nRead < 0 && errno == EINTR) continue;
    if (nRead < 0) return Refuse(m_strPath.c_str());
    if (nRead == 0) {
      WriteErrorLine("brimload: %s ended before its length", m_strPath.c_str());
      return false;
    }
    pNext += nRead;
    nCount -= static_cast<size_t>(nRead);
  }
  return true;
}
