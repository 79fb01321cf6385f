/*
 * Compares device and inode numbers after following symbolic links, so different names for one
 * file match.
 */
#include "platform/FileIdentity.h"

#include <sys/stat.h>

bool IsSameFile(const std::string& strFirst, const std::string& strSecond) {
  struct stat first {};
  struct stat second {};
  if (stat(strFirst.c_str(), &first) != 0 || stat(strSecond.c_str(), &second) != 0) return false;
  return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}
