#include "sim/tool/SysfsFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Longer than any attribute the simulator reads (a page, as the kernel gives at most).
constexpr size_t ATTRIBUTE_MAX = 4096;
}  // namespace

int WriteAttribute(const std::string& strPath, const std::vector<uint8_t>& abValue) {
  const int nFd = open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (nFd < 0) return errno;
  ssize_t n;
  do {
    n = write(nFd, abValue.data(), abValue.size());
  } while (n < 0 && errno == EINTR);
  const int nError = n < 0 ? errno : (static_cast<size_t>(n) == abValue.size() ? 0 : EIO);
  // Close's result too: some attributes act only then.
  if (close(nFd) != 0 && nError == 0) return errno;
  return nError;
}

int WriteAttribute(const std::string& strPath, const std::string& strValue) {
  return WriteAttribute(strPath, std::vector<uint8_t>(strValue.begin(), strValue.end()));
}

bool ReadAttribute(const std::string& strPath, std::string& strValue) {
  const int nFd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (nFd < 0) return false;
  char ab[ATTRIBUTE_MAX];
  ssize_t n;
  do {
    n = read(nFd, ab, sizeof ab);
  } while (n < 0 && errno == EINTR);
  close(nFd);
  if (n < 0) return false;
  strValue.assign(ab, static_cast<size_t>(n));
  while (!strValue.empty() && (strValue.back() == '\n' || strValue.back() == '\0')) strValue.pop_back();
  return true;
}

std::string FileError(const std::string& strPath, int nError) { return strPath + ": " + std::strerror(nError); }
