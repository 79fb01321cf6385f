#pragma once

#include <cstdint>
#include <string>

// True when both names lead to one existing file (symbolic links followed,
// hard links and other spellings of a path included): the same device and
// file number (on Windows, volume and file index). False when either cannot
// be looked at.
bool IsSameFile(const std::string& strFirst, const std::string& strSecond);

// Which file a name leads to now (symbolic links followed): its device and
// file number (on Windows, volume serial and file index), and its length.
struct CFileIdentity {
  uint64_t m_nVolume = 0;
  uint64_t m_nIndex = 0;
  bool operator==(const CFileIdentity&) const = default;
};

// False when the name leads to no file that can be looked at.
bool IdentifyFile(const std::string& strPath, CFileIdentity& identity, uint64_t& nLength);
