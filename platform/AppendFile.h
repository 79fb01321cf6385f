#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// What the path of an open append file names now.
enum EAppendPath {
  APPEND_PATH_SAME,       // the open file, at least as long as this handle left it
  APPEND_PATH_REPLACED,   // another file or none: the open one was renamed or removed
  APPEND_PATH_TRUNCATED,  // the open file, shorter than after this handle's last append
};

// A regular file that this process and others append to at once: every
// Append lands whole at the end of the file, after what any process appended
// before, and is on the disk when it returns.
class CAppendFile {
 public:
  CAppendFile() = default;
  ~CAppendFile() { Close(); }
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;

  // Opens the file for appending (and reading back), creating it (mode 0644
  // narrowed by the umask) when it is not there. False, with the system's
  // reason in strReason, when it cannot be opened or is not a regular file (a
  // folder, a FIFO, a device); a file open before is then kept as it was.
  bool Open(const std::string& strPath, std::string& strReason);
  bool IsOpen() const { return m_hFile != FILE_NONE; }
  const std::string& Path() const { return m_strPath; }
  // Writes the bytes in one system call at the end of the file, then flushes
  // them to the disk. False, with the reason, when the call wrote less than
  // all of them or the flush failed. Several threads may append at once.
  bool Append(const void* pData, size_t nCount, std::string& strReason);
  // Whether the path still names the open file, as long as it was after the
  // last Append (or the open): a rotation renames or truncates it. A path
  // that cannot be looked at counts as naming none.
  EAppendPath LookAtPath() const;
  // The open file's length now; false when it cannot be had.
  bool Size(uint64_t& nSize) const;
  // Reads exactly nCount bytes of the open file at nOffset.
  bool ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) const;
  // An advisory lock that other processes' CAppendFile of the same file
  // take too, so that one may read the file's end and append after it with
  // nobody appending between. Waits at most about nWaitMs for another
  // holder; false when the lock was not had.
  bool Lock(int nWaitMs);
  void Unlock();
  void Close();

 private:
  // The system's handle of the open file (a descriptor on POSIX), or FILE_NONE.
  static constexpr intptr_t FILE_NONE = -1;
  intptr_t m_hFile = FILE_NONE;
  std::string m_strPath;
  // The length after this handle's last append or its open; a shorter file
  // was truncated.
  std::atomic<uint64_t> m_nLeftLength{0};
};
