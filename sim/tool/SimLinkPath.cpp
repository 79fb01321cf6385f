/*
 * Publishes the line's path as a symbolic link and takes it back later. PointAt remembers the
 * target it set, and Remove compares the link with it, so a link that someone else has since
 * pointed elsewhere stays.
 */
#include "sim/tool/SimLinkPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

bool CSimLinkPath::PointAt(const std::string& strTarget, std::string& strError) {
  struct stat st {};
  // lstat looks at the link itself, so a link whose target is gone can still be replaced.
  if (lstat(m_strPath.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
    strError = m_strPath + " exists and is not a symbolic link";
    return false;
  }
  // Made beside the path and renamed over it, so that the path never dangles.
  const std::string strTemp = m_strPath + ".kt7r-sim-" + std::to_string(getpid());
  // A leftover of an earlier process with the same number would make symlink fail.
  unlink(strTemp.c_str());
  if (symlink(strTarget.c_str(), strTemp.c_str()) != 0) {
    strError = "cannot make a symbolic link at " + strTemp + ": " + std::strerror(errno);
    return false;
  }
  if (rename(strTemp.c_str(), m_strPath.c_str()) != 0) {
    strError = "cannot make a symbolic link at " + m_strPath + ": " + std::strerror(errno);
    unlink(strTemp.c_str());
    return false;
  }
  m_strTarget = strTarget;
  return true;
}

void CSimLinkPath::Remove() {
  if (m_strTarget.empty()) return;
  char szTarget[PATH_MAX];
  ssize_t n = readlink(m_strPath.c_str(), szTarget, sizeof szTarget - 1);
  // readlink adds no terminating zero, hence the explicit length.
  if (n >= 0 && std::string(szTarget, static_cast<size_t>(n)) == m_strTarget) unlink(m_strPath.c_str());
  m_strTarget.clear();
}
