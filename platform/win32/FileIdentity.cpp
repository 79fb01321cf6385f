#include "platform/FileIdentity.h"

#include <windows.h>

namespace {

// Opened for its attributes only, shared every way, so that no other user of
// the file is disturbed; folders too.
bool Identify(const std::string& strPath, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE hFile = CreateFileA(strPath.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (hFile == INVALID_HANDLE_VALUE) return false;
  const bool bKnown = GetFileInformationByHandle(hFile, &info) != 0;
  CloseHandle(hFile);
  return bKnown;
}

}  // namespace

bool IsSameFile(const std::string& strFirst, const std::string& strSecond) {
  BY_HANDLE_FILE_INFORMATION first{};
  BY_HANDLE_FILE_INFORMATION second{};
  if (!Identify(strFirst, first) || !Identify(strSecond, second)) return false;
  return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber && first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

bool IdentifyFile(const std::string& strPath, CFileIdentity& identity, uint64_t& nLength) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!Identify(strPath, info)) return false;
  identity.m_nVolume = info.dwVolumeSerialNumber;
  identity.m_nIndex = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  nLength = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return true;
}
