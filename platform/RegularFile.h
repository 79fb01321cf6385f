#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A file read only once it is known to be a regular file (symbolic links
// followed). A FIFO, a device or a folder is never opened for reading, and
// opening never waits for a writer or acts on a device.
class CRegularFile {
 public:
  CRegularFile() = default;
  ~CRegularFile();
  CRegularFile(const CRegularFile&) = delete;
  CRegularFile& operator=(const CRegularFile&) = delete;

  // False when the name cannot be opened or is not a regular file; one line
  // on standard error says why (the system's reason, or what kind of entry).
  bool Open(const char* pszPath);
  // The length the file had when it was opened.
  uint64_t Size() const { return m_nSize; }
  // Reads exactly nCount bytes on from the last read; false on a read error or
  // when the file ends first.
  bool Read(void* pBuffer, size_t nCount);

 private:
  // The system's handle of the open file (a descriptor on POSIX), or FILE_NONE.
  static constexpr intptr_t FILE_NONE = -1;
  intptr_t m_hFile = FILE_NONE;
  std::string m_strPath;
  uint64_t m_nSize = 0;
};
