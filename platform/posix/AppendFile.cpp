#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/posix/PositionalRead.h"

namespace {

constexpr mode_t APPEND_FILE_MODE = 0644;
constexpr auto APPEND_LOCK_STEP = std::chrono::milliseconds(5);

const char* KindOf(mode_t nMode) {
  if (S_ISDIR(nMode)) return "it is a folder";
  if (S_ISFIFO(nMode)) return "it is a FIFO";
  if (S_ISCHR(nMode)) return "it is a character device";
  if (S_ISBLK(nMode)) return "it is a block device";
  if (S_ISSOCK(nMode)) return "it is a socket";
  return "it is not a regular file";
}

// Opens the file, creating it when it is not there; bCreated tells which.
int OpenOrCreate(const std::string& strPath, bool& bCreated) {
  // Without O_NONBLOCK, opening a FIFO that nobody reads would wait for ever.
  // Readable too, so that the writer can read the last line back.
  constexpr int OPEN_FLAGS = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (;;) {
    bCreated = false;
    int nFd = open(strPath.c_str(), OPEN_FLAGS);
    if (nFd >= 0 || errno != ENOENT) return nFd;
    nFd = open(strPath.c_str(), OPEN_FLAGS | O_CREAT | O_EXCL, APPEND_FILE_MODE);
    if (nFd >= 0) bCreated = true;
    // Another process created it in between: open that one.
    if (nFd >= 0 || errno != EEXIST) return nFd;
  }
}

// A new file's name is on the disk only once its folder is: without this, a
// crash could lose the log with every record in it.
void SyncFolderOf(const std::string& strPath) {
  const size_t nSeparator = strPath.find_last_of('/');
  const std::string strFolder =
      nSeparator == std::string::npos ? std::string(".") : nSeparator == 0 ? std::string("/") : strPath.substr(0, nSeparator);
  const int nFd = open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (nFd < 0) return;
  fsync(nFd);
  close(nFd);
}

}  // namespace

bool CAppendFile::Open(const std::string& strPath, std::string& strReason) {
  bool bCreated = false;
  const int nFd = OpenOrCreate(strPath, bCreated);
  if (nFd < 0) {
    strReason = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(nFd, &status) != 0) {
    strReason = std::strerror(errno);
    close(nFd);
    return false;
  }
  // Only a regular file can be made durable and shared line by line.
  if (!S_ISREG(status.st_mode)) {
    strReason = KindOf(status.st_mode);
    close(nFd);
    return false;
  }
  if (bCreated) SyncFolderOf(strPath);
  const int nFlags = fcntl(nFd, F_GETFL);
  if (nFlags >= 0) fcntl(nFd, F_SETFL, nFlags & ~O_NONBLOCK);
  Close();
  m_hFile = nFd;
  m_strPath = strPath;
  m_nLeftLength.store(static_cast<uint64_t>(status.st_size));
  return true;
}

bool CAppendFile::Append(const void* pData, size_t nCount, std::string& strReason) {
  if (m_hFile == FILE_NONE) {
    strReason = std::strerror(EBADF);
    return false;
  }
  const int nFd = static_cast<int>(m_hFile);
  // One call, so that the bytes are never split by another process's append;
  // a call interrupted before it wrote anything is made again.
  ssize_t nWritten;
  do {
    nWritten = write(nFd, pData, nCount);
  } while (nWritten < 0 && errno == EINTR);
  if (nWritten < 0) {
    strReason = std::strerror(errno);
    return false;
  }
  if (static_cast<size_t>(nWritten) != nCount) {
    // A full disk or a file size limit: the rest would land apart from it.
    strReason = "only " + std::to_string(nWritten) + " of " + std::to_string(nCount) + " bytes written";
    return false;
  }
  if (fsync(nFd) != 0) {
    strReason = std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(nFd, &status) == 0) m_nLeftLength.store(static_cast<uint64_t>(status.st_size));
  return true;
}

EAppendPath CAppendFile::LookAtPath() const {
  if (m_hFile == FILE_NONE) return APPEND_PATH_REPLACED;
  struct stat opened {};
  struct stat named {};
  if (fstat(static_cast<int>(m_hFile), &opened) != 0 || stat(m_strPath.c_str(), &named) != 0)
    return APPEND_PATH_REPLACED;
  if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return APPEND_PATH_REPLACED;
  return static_cast<uint64_t>(opened.st_size) < m_nLeftLength.load() ? APPEND_PATH_TRUNCATED : APPEND_PATH_SAME;
}

bool CAppendFile::Size(uint64_t& nSize) const {
  struct stat status {};
  if (m_hFile == FILE_NONE || fstat(static_cast<int>(m_hFile), &status) != 0) return false;
  nSize = static_cast<uint64_t>(status.st_size);
  return true;
}

bool CAppendFile::ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) const {
  return m_hFile != FILE_NONE && ReadWholeAt(static_cast<int>(m_hFile), nOffset, pBuffer, nCount);
}

bool CAppendFile::Lock(int nWaitMs) {
  if (m_hFile == FILE_NONE) return false;
  // Tried again in steps rather than waited on: a holder that hangs holds up
  // a record for a bounded time only.
  const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
  for (;;) {
    if (flock(static_cast<int>(m_hFile), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= tGiveUp) return false;
    std::this_thread::sleep_for(APPEND_LOCK_STEP);
  }
}

void CAppendFile::Unlock() {
  if (m_hFile != FILE_NONE) flock(static_cast<int>(m_hFile), LOCK_UN);
}

void CAppendFile::Close() {
  if (m_hFile != FILE_NONE) close(static_cast<int>(m_hFile));
  m_hFile = FILE_NONE;
}
