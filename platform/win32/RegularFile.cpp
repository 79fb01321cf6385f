#include "platform/RegularFile.h"

#include <cstdio>
#include <string>

#include "platform/ConsoleLines.h"
#include "platform/win32/NativeHandle.h"
#include "platform/win32/SystemMessage.h"

namespace {

bool Refuse(const char* pszPath, DWORD nError) {
  WriteFailureLine("brimload: cannot read %s: %s", pszPath, SystemMessage(nError).c_str());
  return false;
}

bool RefuseKind(const char* pszPath, const char* pszKind) {
  WriteErrorLine("brimload: %s is %s, not a regular file", pszPath, pszKind);
  return false;
}

// True when the name is one of the system's devices (NUL, CON, COM1, a
// \\.\ path): their full path lies in the device namespace.
bool NamesDevice(const char* pszPath) {
  char szFull[MAX_PATH * 2] = {};
  const DWORD nLength = GetFullPathNameA(pszPath, sizeof szFull, szFull, nullptr);
  return nLength > 0 && nLength < sizeof szFull && std::string(szFull).rfind("\\\\.\\", 0) == 0;
}

const char* KindOf(DWORD nFileType) {
  switch (nFileType) {
    case FILE_TYPE_CHAR: return "a character device";
    case FILE_TYPE_PIPE: return "a pipe";
    default: return "of an unknown kind";
  }
}

}  // namespace

CRegularFile::~CRegularFile() {
  if (m_hFile != FILE_NONE) CloseHandle(AsHandle(m_hFile));
}

bool CRegularFile::Open(const char* pszPath) {
  if (m_hFile != FILE_NONE) CloseHandle(AsHandle(m_hFile));
  m_hFile = FILE_NONE;
  // Judged before opening: opening a device can act on it (a serial port
  // raises its modem lines) or wait.
  if (NamesDevice(pszPath)) return RefuseKind(pszPath, "a device");
  const DWORD nAttributes = GetFileAttributesA(pszPath);
  if (nAttributes == INVALID_FILE_ATTRIBUTES) return Refuse(pszPath, GetLastError());
  if (nAttributes & FILE_ATTRIBUTE_DIRECTORY) return RefuseKind(pszPath, "a folder");
  HANDLE hFile = CreateFileA(pszPath, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return Refuse(pszPath, GetLastError());
  // And judged again as opened: the name may have been replaced in between.
  const DWORD nFileType = GetFileType(hFile);
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  bool bRegular = false;
  if (nFileType != FILE_TYPE_DISK) {
    RefuseKind(pszPath, KindOf(nFileType));
  } else if (!GetFileInformationByHandle(hFile, &info) || !GetFileSizeEx(hFile, &size)) {
    Refuse(pszPath, GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    RefuseKind(pszPath, "a folder");
  } else {
    bRegular = true;
  }
  if (!bRegular) {
    CloseHandle(hFile);
    return false;
  }
  m_hFile = AsInteger(hFile);
  m_strPath = pszPath;
  m_nSize = static_cast<uint64_t>(size.QuadPart);
  return true;
}

bool CRegularFile::Read(void* pBuffer, size_t nCount) {
  if (m_hFile == FILE_NONE) return false;
  auto* pNext = static_cast<uint8_t*>(pBuffer);
  while (nCount > 0) {
    // ReadFile counts in 32 bits.
    const DWORD nChunk = static_cast<DWORD>(nCount < (1u << 30) ? nCount : (1u << 30));
    DWORD nRead = 0;
    if (!ReadFile(AsHandle(m_hFile), pNext, nChunk, &nRead, nullptr)) return Refuse(m_strPath.c_str(), GetLastError());
    if (nRead == 0) {
      WriteErrorLine("brimload: %s ended before its length", m_strPath.c_str());
      return false;
    }
    pNext += nRead;
    nCount -= nRead;
  }
  return true;
}
