#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum ELockedCreate {
  LOCKED_CREATED,     // the file is new, this process's own, and locked
  LOCKED_NAME_TAKEN,  // an entry of that name exists (a symbolic link included)
  LOCKED_LOST,        // another process took hold of the new file at once: try the name again
  LOCKED_FAILED,      // the folder does not allow it
};

// A file that this process created and holds under an exclusive advisory lock
// for as long as it keeps it, so that other processes can tell it from a file
// left behind by a process that has ended (see RemoveStaleFile).
class CLockedFile {
 public:
  CLockedFile() = default;
  ~CLockedFile() { Close(); }
  CLockedFile(const CLockedFile&) = delete;
  CLockedFile& operator=(const CLockedFile&) = delete;

  // Creates the file afresh, for reading and writing, with mode 0600 narrowed
  // by the umask: never through a symbolic link, never over an existing entry.
  // A file held before is closed first.
  ELockedCreate Create(const std::string& strPath);
  bool IsOpen() const { return m_hFile != FILE_NONE; }
  const std::string& Path() const { return m_strPath; }

  // Writes all bytes at the end of what was appended before.
  bool Append(const void* pData, size_t nCount);
  bool WriteAt(uint64_t nOffset, const void* pData, size_t nCount);
  // Reads exactly nCount bytes at nOffset.
  bool ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) const;
  // The current length; false when it cannot be had.
  bool Size(uint64_t& nSize) const;

  // Removes the name when it still leads to this file, then releases the lock.
  // The file stays open: a thread still writing through it writes into the
  // removed file, never into another one. May run while another thread reads
  // or writes the file, not at the same time as Create or Close.
  void Unlink();
  // Closes the file, which releases the lock; the name is left as it is.
  void Close();

 private:
  // The system's handle of the open file (a descriptor on POSIX), or FILE_NONE.
  static constexpr intptr_t FILE_NONE = -1;
  intptr_t m_hFile = FILE_NONE;
  std::string m_strPath;
};

// Removes what lies under strPath when it is a file that a CLockedFile left
// behind: a regular file with no other name, locked by nobody, and none of
// the files that keptFiles name. True when the name may be tried again (the
// file removed, or gone meanwhile); false when the entry is to be left alone:
// a file still locked, a symbolic link, a folder, a FIFO, a device, a file
// with other names, or one that cannot be looked at.
bool RemoveStaleFile(const std::string& strPath, const std::vector<std::string>& keptFiles);
