#include "platform/FileIdentity.h"

#include <sys/stat.h>

bool IsSameFile(const std::string& strFirst, const std::string& strSecond) {
  struct stat first {};
  struct stat second {};
  if (stat(strFirst.c_str(), &first) != 0 || stat(strSecond.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool IdentifyFile(const std::string& strPath, CFileIdentity& identity, uint64_t& nLength) {
  struct stat status {};
  if (stat(strPath.c_str(), &status) != 0) return false;
  identity.m_nVolume = static_cast<uint64_t>(status.st_dev);
  identity.m_nIndex = static_cast<uint64_t>(status.st_ino);
  nLength = static_cast<uint64_t>(status.st_size);
  return true;
}
