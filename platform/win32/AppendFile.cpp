#include "platform/AppendFile.h"

#include <string>

#include "platform/win32/NativeHandle.h"
#include "platform/win32/SystemMessage.h"

namespace {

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
  Close();
  if (NamesDevice(strPath)) {
    strReason = "it is a device";
    return false;
  }
  // Append access alone: the system then puts every write at the end of the
  // file, whoever else appends. Shared for reading, writing and deleting, so
  // that other runs may append and a reader may look or rotate the file.
  HANDLE hFile = CreateFileA(strPath.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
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
  m_hFile = AsInteger(hFile);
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
  return true;
}

void CAppendFile::Close() {
  if (m_hFile != FILE_NONE) CloseHandle(AsHandle(m_hFile));
  m_hFile = FILE_NONE;
}
