#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A regular file that this process and others append to at once: every
// Append lands whole at the end of the file, after what any process appended
// before, and is on the disk when it returns.
class CAppendFile {
 public:
  CAppendFile() = default;
  ~CAppendFile() { Close(); }
  CAppendFile(const CAppendFile&) = delete;
  CAppendFile& operator=(const CAppendFile&) = delete;

  // Opens the file for appending, creating it (mode 0644 narrowed by the umask)
  // when it is not there. False, with the system's reason in strReason, when it
  // cannot be opened or is not a regular file (a folder, a FIFO, a device).
  bool Open(const std::string& strPath, std::string& strReason);
  bool IsOpen() const { return m_hFile != FILE_NONE; }
  // Writes the bytes in one system call at the end of the file, then flushes
  // them to the disk. False, with the reason, when the call wrote less than
  // all of them or the flush failed. Several threads may append at once.
  bool Append(const void* pData, size_t nCount, std::string& strReason);
  void Close();

 private:
  // The system's handle of the open file (a descriptor on POSIX), or FILE_NONE.
  static constexpr intptr_t FILE_NONE = -1;
  intptr_t m_hFile = FILE_NONE;
};
