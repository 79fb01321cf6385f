#include "platform/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/posix/PositionalRead.h"

namespace {

bool SameFile(const struct stat& first, const struct stat& second) {
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// True when the name leads, without following a symbolic link, to the open file.
bool NameLeadsTo(const std::string& strPath, int nFd) {
  struct stat opened {}, named {};
  return fstat(nFd, &opened) == 0 && lstat(strPath.c_str(), &named) == 0 && SameFile(opened, named);
}

// Opens an entry for RemoveStaleFile's lock: for reading and writing, since
// where flock is carried out by POSIX record locks (NFS) an exclusive lock
// needs a descriptor open for writing. Never truncated, never written to; not
// through a symbolic link, and without waiting on a FIFO. A file whose mode
// refuses writing to this user (a package made under a umask of 0200) is
// opened for reading, which suffices for flock on a local file system.
int OpenToJudge(const std::string& strPath) {
  constexpr int JUDGE_FLAGS = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int nFd = open(strPath.c_str(), O_RDWR | JUDGE_FLAGS);
  if (nFd >= 0 || errno != EACCES) return nFd;
  return open(strPath.c_str(), O_RDONLY | JUDGE_FLAGS);
}

}  // namespace

ELockedCreate CLockedFile::Create(const std::string& strPath) {
  Close();
  const int nFd = open(strPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (nFd < 0) {
    if (errno == EEXIST) return LOCKED_NAME_TAKEN;
    std::fprintf(stderr, "brimload: cannot create %s: %s\n", strPath.c_str(), std::strerror(errno));
    return LOCKED_FAILED;
  }
  if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
    // Held by a process judging whether the file is stale: it removes it.
    const bool bHeld = errno == EWOULDBLOCK;
    if (!bHeld) std::fprintf(stderr, "brimload: cannot lock %s: %s\n", strPath.c_str(), std::strerror(errno));
    if (!bHeld && NameLeadsTo(strPath, nFd)) unlink(strPath.c_str());
    close(nFd);
    return bHeld ? LOCKED_LOST : LOCKED_FAILED;
  }
  // Before the lock was taken another process may have found the file
  // unlocked and removed it as stale; the name may even lead to a newer file.
  if (!NameLeadsTo(strPath, nFd)) {
    close(nFd);
    return LOCKED_LOST;
  }
  m_hFile = nFd;
  m_strPath = strPath;
  return LOCKED_CREATED;
}

bool CLockedFile::Append(const void* pData, size_t nCount) {
  auto* pNext = static_cast<const uint8_t*>(pData);
  while (nCount > 0) {
    const ssize_t nWritten = write(static_cast<int>(m_hFile), pNext, nCount);
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    pNext += nWritten;
    nCount -= static_cast<size_t>(nWritten);
  }
  return true;
}

bool CLockedFile::WriteAt(uint64_t nOffset, const void* pData, size_t nCount) {
  auto* pNext = static_cast<const uint8_t*>(pData);
  while (nCount > 0) {
    const ssize_t nWritten = pwrite(static_cast<int>(m_hFile), pNext, nCount, static_cast<off_t>(nOffset));
    if (nWritten < 0 && errno == EINTR) continue;
    if (nWritten <= 0) return false;
    pNext += nWritten;
    nOffset += static_cast<uint64_t>(nWritten);
    nCount -= static_cast<size_t>(nWritten);
  }
  return true;
}

bool CLockedFile::ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) const {
  return ReadWholeAt(static_cast<int>(m_hFile), nOffset, pBuffer, nCount);
}

bool CLockedFile::Size(uint64_t& nSize) const {
  struct stat status {};
  if (fstat(static_cast<int>(m_hFile), &status) != 0) return false;
  nSize = static_cast<uint64_t>(status.st_size);
  return true;
}

void CLockedFile::Unlink() {
  if (m_hFile == FILE_NONE) return;
  // Unlinked before unlocking, so that no other process ever finds this file
  // unlocked under the name.
  if (NameLeadsTo(m_strPath, static_cast<int>(m_hFile))) unlink(m_strPath.c_str());
  flock(static_cast<int>(m_hFile), LOCK_UN);
}

void CLockedFile::Close() {
  if (m_hFile != FILE_NONE) close(static_cast<int>(m_hFile));
  m_hFile = FILE_NONE;
  m_strPath.clear();
}

bool RemoveStaleFile(const std::string& strPath, const std::vector<std::string>& keptFiles) {
  struct stat named {};
  if (lstat(strPath.c_str(), &named) != 0) return errno == ENOENT;
  // A locked file only ever has this one name; anything else is not ours.
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1) return false;
  for (const std::string& strKept : keptFiles) {
    struct stat kept {};
    if (stat(strKept.c_str(), &kept) == 0 && SameFile(kept, named)) return false;
  }
  const int nFd = OpenToJudge(strPath);
  if (nFd < 0) return errno == ENOENT;
  bool bTryAgain = false;
  struct stat opened {};
  if (fstat(nFd, &opened) != 0 || !SameFile(opened, named)) {
    bTryAgain = true;  // replaced since it was looked at: look again
  } else if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
    // Held by its creator, or not to be judged here: left alone either way.
    if (errno != EWOULDBLOCK)
      std::fprintf(stderr, "brimload: cannot lock %s: %s\n", strPath.c_str(), std::strerror(errno));
  } else {
    // Ours to remove only while the name still leads to the file locked here.
    struct stat now {};
    if (lstat(strPath.c_str(), &now) != 0)
      bTryAgain = errno == ENOENT;
    else if (!SameFile(now, opened))
      bTryAgain = true;
    else
      bTryAgain = unlink(strPath.c_str()) == 0 || errno == ENOENT;
  }
  close(nFd);
  return bTryAgain;
}
