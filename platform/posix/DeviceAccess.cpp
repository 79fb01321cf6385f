#include "platform/DeviceAccess.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/posix/UdevRule.h"

std::string DescribeDeviceOpenError(const std::string& strPath, const CDeviceOpenError& error) {
  if (error.m_nError == EBUSY || error.m_nError == EWOULDBLOCK) return "in use by another program";
  if (error.m_nError == EACCES || error.m_nError == EPERM) {
    // The caller names the path; the device it leads to only where that differs.
    char szReal[PATH_MAX];
    const std::string strDevice = realpath(strPath.c_str(), szReal) != nullptr ? szReal : strPath;
    const std::string strOn = strDevice != strPath ? " on " + strDevice : std::string();
    return "permission denied" + strOn + ": " + UdevPermissionAdvice(ReadNodeAccess(strDevice), FindInstalledUdevRule(),
                                                                 FindSourceUdevRule());
  }
  if (!error.m_strText.empty()) return error.m_strText;
  return std::strerror(error.m_nError != 0 ? error.m_nError : EIO);
}

std::string DescribeDeviceHoldError(const std::string& strPath, const CDeviceOpenError& error) {
  // The claim is brimload's own lock on the device node.
  if (error.m_nError == EBUSY || error.m_nError == EWOULDBLOCK)
    return "in use by another run (another brimload is upgrading it)";
  return DescribeDeviceOpenError(strPath, error);
}
