#include "platform/AppendFile.h"

#include <chrono>
#include <string>
#include <thread>

#include "platform/win32/NativeHandle.h"
#include "platform/win32/PositionalRead.h"
#include "platform/win32/SystemMessage.h"

namespace {

constexpr auto APPEND_LOCK_STEP = std::chrono::milliseconds(5);
// The lock is a byte far beyond any end: Windows locks are mandatory, and one
// over the file's bytes would refuse other processes' reads and appends.
constexpr DWORD APPEND_LOCK_OFFSET_LOW = 0xFFFFFFFEu;
constexpr DWORD APPEND_LOCK_OFFSET_HIGH = 0x7FFFFFFFu;

bool Identify(HANDLE hFile, BY_HANDLE_FILE_INFORMATION& info) { return GetFileInformationByHandle(hFile, &info) != 0; }

uint64_t LengthOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// A file deleted while open stays, unnamed for new opens, until its last
// handle is closed: it is gone for the log.
bool IsDeletePending(HANDLE hFile) {
  FILE_STANDARD_INFO info{};
  return GetFileInformationByHandleEx(hFile, FileStandardInfo, &info, sizeof info) && info.DeletePending;
}

OVERLAPPED LockPlace() {
  OVERLAPPED place{};
  place.Offset = APPEND_LOCK_OFFSET_LOW;
  place.OffsetHigh = APPEND_LOCK_OFFSET_HIGH;
  return place;
}

// True when the name is one of the system's devices (NUL, CON, COM1, a
// \\.\ path): opening one could act on it (a serial port raises its lines).
bool NamesDevice(const std::string& strPath) {
  char szFull[MAX_PATH * 2] = {};
  const DWORD nLength = GetFullPathNameA(strPath.c_str(), sizeof szFull, szFull, nullptr);
  return nLength > 0 && nLength < sizeof szFull && std::string(szFull).rfind("\\\\.\\", 0) == 0;
}

bool IsFolder(const std::string& strPath) {
  const DWORD nAttributes = GetFileAttributesA(strPath.c_str());
  return nAttributes != INVALID_FILE_ATTRIBUTES && (nAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

bool CAppendFile::Open(const std::string& strPath, std::string& strReason) {
  if (NamesDevice(strPath)) {
    strReason = "it is a device";
    return false;
  }
  // A deleted file open here holds its name until it is closed: closed
  // first, so that the name can be created again.
  if (m_hFile != FILE_NONE && IsDeletePending(AsHandle(m_hFile))) Close();
  // Append access without write access: the system then puts every write at
  // the end of the file, whoever else appends; read access to read the last
  // line back and to lock. Shared for reading, writing and deleting, so that
  // other runs may append and a reader may look, and so that the file can be
  // renamed or deleted while it is open (a rotation).
  HANDLE hFile = CreateFileA(strPath.c_str(), FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) {
    const DWORD nError = GetLastError();
    // A folder is refused as "access denied", which would send a person looking for rights.
    strReason = IsFolder(strPath) ? "it is a folder" : SystemMessage(nError);
    return false;
  }
  if (GetFileType(hFile) != FILE_TYPE_DISK) {
    strReason = "it is not a regular file";
    CloseHandle(hFile);
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Identify(hFile, info)) {
    strReason = SystemMessage(GetLastError());
    CloseHandle(hFile);
    return false;
  }
  Close();
  m_hFile = AsInteger(hFile);
  m_strPath = strPath;
  m_nLeftLength.store(LengthOf(info));
  return true;
}

bool CAppendFile::Append(const void* pData, size_t nCount, std::string& strReason) {
  if (m_hFile == FILE_NONE) {
    strReason = SystemMessage(ERROR_INVALID_HANDLE);
    return false;
  }
  if (nCount > MAXDWORD) {
    strReason = "too many bytes for one write";
    return false;
  }
  DWORD nWritten = 0;
  if (!WriteFile(AsHandle(m_hFile), pData, static_cast<DWORD>(nCount), &nWritten, nullptr)) {
    strReason = SystemMessage(GetLastError());
    return false;
  }
  if (nWritten != nCount) {
    strReason = "only " + std::to_string(nWritten) + " of " + std::to_string(nCount) + " bytes written";
    return false;
  }
  if (!FlushFileBuffers(AsHandle(m_hFile))) {
    strReason = SystemMessage(GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (Identify(AsHandle(m_hFile), info)) m_nLeftLength.store(LengthOf(info));
  return true;
}

EAppendPath CAppendFile::LookAtPath() const {
  if (m_hFile == FILE_NONE) return APPEND_PATH_REPLACED;
  BY_HANDLE_FILE_INFORMATION opened{};
  if (!Identify(AsHandle(m_hFile), opened) || IsDeletePending(AsHandle(m_hFile))) return APPEND_PATH_REPLACED;
  // Opened for its attributes only and shared every way, so that nobody else
  // is disturbed. A file deleted while open but still held by some handle
  // cannot be opened again: it counts as gone.
  HANDLE hNamed = CreateFileA(m_strPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hNamed == INVALID_HANDLE_VALUE) return APPEND_PATH_REPLACED;
  BY_HANDLE_FILE_INFORMATION named{};
  const bool bKnown = Identify(hNamed, named);
  CloseHandle(hNamed);
  if (!bKnown || named.dwVolumeSerialNumber != opened.dwVolumeSerialNumber ||
      named.nFileIndexHigh != opened.nFileIndexHigh || named.nFileIndexLow != opened.nFileIndexLow)
    return APPEND_PATH_REPLACED;
  return LengthOf(opened) < m_nLeftLength.load() ? APPEND_PATH_TRUNCATED : APPEND_PATH_SAME;
}

bool CAppendFile::Size(uint64_t& nSize) const {
  LARGE_INTEGER length{};
  if (m_hFile == FILE_NONE || !GetFileSizeEx(AsHandle(m_hFile), &length)) return false;
  nSize = static_cast<uint64_t>(length.QuadPart);
  return true;
}

bool CAppendFile::ReadAt(uint64_t nOffset, void* pBuffer, size_t nCount) const {
  return m_hFile != FILE_NONE && ReadWholeAt(AsHandle(m_hFile), nOffset, pBuffer, nCount);
}

bool CAppendFile::Lock(int nWaitMs) {
  if (m_hFile == FILE_NONE) return false;
  const auto tGiveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs);
  for (;;) {
    OVERLAPPED place = LockPlace();
    if (LockFileEx(AsHandle(m_hFile), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &place)) return true;
    if (GetLastError() != ERROR_LOCK_VIOLATION) return false;
    if (std::chrono::steady_clock::now() >= tGiveUp) return false;
    std::this_thread::sleep_for(APPEND_LOCK_STEP);
  }
}

void CAppendFile::Unlock() {
  if (m_hFile == FILE_NONE) return;
  OVERLAPPED place = LockPlace();
  UnlockFileEx(AsHandle(m_hFile), 0, 1, 0, &place);
}

void CAppendFile::Close() {
  if (m_hFile != FILE_NONE) CloseHandle(AsHandle(m_hFile));
  m_hFile = FILE_NONE;
}
