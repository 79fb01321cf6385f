#include "platform/LockedFile.h"

#include <cstdio>

#include "platform/win32/NativeHandle.h"
#include "platform/win32/PositionalRead.h"
#include "platform/win32/SystemMessage.h"

// On Windows the lock is a byte-range lock on one byte far past the end of
// any file (a sentinel), and the name is removed through the open handle
// (delete on close), so that it is always this file's name that goes. Byte-
// range locks on Windows are mandatory: a lock over the file's data would
// keep every other handle, this process's own included, from reading it, and
// the package is read again by name to be sent. The file is created hidden.

namespace {

// The sentinel byte: 2^62, beyond the largest file any volume holds, and
// within the offsets that network file systems pass on.
constexpr DWORD LOCK_SENTINEL_OFFSET_HIGH = 0x40000000;

OVERLAPPED AtSentinel() {
  OVERLAPPED ov{};
  ov.OffsetHigh = LOCK_SENTINEL_OFFSET_HIGH;
  return ov;
}

bool LockSentinel(HANDLE hFile) {
  OVERLAPPED ov = AtSentinel();
  return LockFileEx(hFile, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) != 0;
}

void UnlockSentinel(HANDLE hFile) {
  OVERLAPPED ov = AtSentinel();
  UnlockFileEx(hFile, 0, 1, 0, &ov);
}

// Marks the open file for removal: its name goes once the last handle closes.
bool DeleteThroughHandle(HANDLE hFile) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return SetFileInformationByHandle(hFile, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Says why a file could not be marked for removal: its name stays.
bool DeleteOrSay(HANDLE hFile, const std::string& strPath) {
  if (DeleteThroughHandle(hFile)) return true;
  std::fprintf(stderr, "brimload: cannot remove %s: %s\n", strPath.c_str(), SystemMessage(GetLastError()).c_str());
  return false;
}

// True when the folder lists an entry of that name. Listing, unlike opening
// or asking for attributes, also finds a file that is being deleted: until
// its last handle closes, every open of it fails with ERROR_ACCESS_DENIED.
bool FolderLists(const std::string& strPath) {
  WIN32_FIND_DATAA found{};
  HANDLE hFind = FindFirstFileA(strPath.c_str(), &found);
  if (hFind == INVALID_HANDLE_VALUE) return false;
  FindClose(hFind);
  return true;
}

bool IsDeletePending(HANDLE hFile) {
  FILE_STANDARD_INFO info{};
  return !GetFileInformationByHandleEx(hFile, FileStandardInfo, &info, sizeof info) || info.DeletePending;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& first, const BY_HANDLE_FILE_INFORMATION& second) {
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// The identity of the file a name leads to (links followed); false when it cannot be had.
bool IdentityOf(const std::string& strPath, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE hFile = CreateFileA(strPath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  const bool bKnown = GetFileInformationByHandle(hFile, &info) != 0;
  CloseHandle(hFile);
  return bKnown;
}

// The position of a read or write on a handle opened without FILE_FLAG_OVERLAPPED.
OVERLAPPED AtOffset(uint64_t nOffset) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(nOffset);
  ov.OffsetHigh = static_cast<DWORD>(nOffset >> 32);
  return ov;
}

// Chunks of at most this many bytes: ReadFile and WriteFile count in 32 bits.
constexpr size_t LOCKED_IO_CHUNK = 1u << 30;

}  // namespace

ELockedCreate CLockedFile::Create(const std::string& strPath) {
  Close();
  // CREATE_NEW never follows a link and never opens what exists; other
  // processes may look (read) and remove (delete) it, the lock tells them not to.
  HANDLE hFile = CreateFileA(strPath.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD nError = GetLastError();
    if (nError == ERROR_FILE_EXISTS || nError == ERROR_ALREADY_EXISTS) return LOCKED_NAME_TAKEN;
    // A folder of that name, or a file being deleted, refuses access; so
    // does a folder that allows no new file, where the name is not listed.
    if (nError == ERROR_ACCESS_DENIED && FolderLists(strPath)) return LOCKED_NAME_TAKEN;
    std::fprintf(stderr, "brimload: cannot create %s: %s\n", strPath.c_str(), SystemMessage(nError).c_str());
    return LOCKED_FAILED;
  }
  if (!LockSentinel(hFile)) {
    // Held by a process judging whether the file is stale: it removes it.
    const DWORD nError = GetLastError();
    const bool bHeld = nError == ERROR_LOCK_VIOLATION;
    if (!bHeld) {
      std::fprintf(stderr, "brimload: cannot lock %s: %s\n", strPath.c_str(), SystemMessage(nError).c_str());
      DeleteOrSay(hFile, strPath);
    }
    CloseHandle(hFile);
    return bHeld ? LOCKED_LOST : LOCKED_FAILED;
  }
  // Before the lock was taken another process may have found the file
  // unlocked and marked it for removal.
  if (IsDeletePending(hFile)) {
    CloseHandle(hFile);
    return LOCKED_LOST;
  }
  m_hFile = AsInteger(hFile);
  m_strPath = strPath;
  return LOCKED_CREATED;
}

bool CLockedFile::Append(const void* pData, size_t nCount) {
  uint64_t nEnd = 0;
  return Size(nEnd) && WriteAt(nEnd, pData, nCount);
}

bool CLockedFile::WriteAt(uint64_t nOffset, const void* pData, size_t nCount) {
  auto* pNext = static_cast<const uint8_t*>(pData);
  while (nCount > 0) {
    const DWORD nChunk = static_cast<DWORD>(nCount < LOCKED_IO_CHUNK ? nCount : LOCKED_IO_CHUNK);
    OVERLAPPED ov = AtOffset(nOffset);
    DWORD nWritten = 0;
    if (!WriteFile(AsHandle(m_hFile), pNext, nChunk, &nWritten, &ov) || nWritten == 0) return false;
    pNext += nWritten;
    nOffset += nWritten;
    nCount -= nWritten;
  }
  return true;
}

bool CLockedFile::ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) const {
  return ReadWholeAt(AsHandle(m_hFile), nOffset, pBuffer, nCount);
}

bool CLockedFile::Size(uint64_t& nSize) const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(AsHandle(m_hFile), &size)) return false;
  nSize = static_cast<uint64_t>(size.QuadPart);
  return true;
}

void CLockedFile::Unlink() {
  if (m_hFile == FILE_NONE) return;
  // Marked before unlocking, so that no other process ever finds this file
  // unlocked under the name and takes it for one left behind.
  DeleteOrSay(AsHandle(m_hFile), m_strPath);
  UnlockSentinel(AsHandle(m_hFile));
}

void CLockedFile::Close() {
  if (m_hFile != FILE_NONE) CloseHandle(AsHandle(m_hFile));
  m_hFile = FILE_NONE;
  m_strPath.clear();
}

bool RemoveStaleFile(const std::string& strPath, const std::vector<std::string>& keptFiles) {
  const DWORD nAttributes = GetFileAttributesA(strPath.c_str());
  if (nAttributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD nError = GetLastError();
    return nError == ERROR_FILE_NOT_FOUND || nError == ERROR_PATH_NOT_FOUND;
  }
  // A locked file is a plain file; a folder or a link is not ours.
  if (nAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) return false;
  HANDLE hFile = CreateFileA(strPath.c_str(), GENERIC_READ | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD nError = GetLastError();
    // Held open by a program that shares no deletion (a scanner, an editor).
    if (nError == ERROR_SHARING_VIOLATION)
      std::fprintf(stderr, "brimload: cannot remove %s: %s\n", strPath.c_str(), SystemMessage(nError).c_str());
    return nError == ERROR_FILE_NOT_FOUND;
  }
  bool bTryAgain = false;
  BY_HANDLE_FILE_INFORMATION opened{};
  const bool bPlainFile = GetFileType(hFile) == FILE_TYPE_DISK && GetFileInformationByHandle(hFile, &opened) &&
                          (opened.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                          opened.nNumberOfLinks == 1;
  bool bKept = false;
  for (const std::string& strKept : keptFiles) {
    BY_HANDLE_FILE_INFORMATION kept{};
    if (IdentityOf(strKept, kept) && SameFile(kept, opened)) bKept = true;
  }
  if (bPlainFile && !bKept && LockSentinel(hFile)) {
    // Locked by nobody else: ours to remove, through this very handle.
    bTryAgain = DeleteOrSay(hFile, strPath);
    UnlockSentinel(hFile);
  }
  CloseHandle(hFile);
  return bTryAgain;
}
