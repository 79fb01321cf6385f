#include "platform/AppendFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr mode_t APPEND_FILE_MODE = 0644;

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
  constexpr int OPEN_FLAGS = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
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
  Close();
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
  m_hFile = nFd;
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
  return true;
}

void CAppendFile::Close() {
  if (m_hFile != FILE_NONE) close(static_cast<int>(m_hFile));
  m_hFile = FILE_NONE;
}
