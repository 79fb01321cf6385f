#include "platform/DeviceAccess.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

std::string DescribeDeviceOpenError(const std::string& strPath, const CDeviceOpenError& error) {
  if (error.m_nError == EBUSY || error.m_nError == EWOULDBLOCK) return "in use by another program";
  if (error.m_nError == EACCES || error.m_nError == EPERM) {
    char szReal[PATH_MAX];
    const std::string strDevice = realpath(strPath.c_str(), szReal) != nullptr ? szReal : strPath;
    return "permission denied on " + strDevice +
           "; install the udev rule (sudo cp packaging/70-kt7r.rules /etc/udev/rules.d/ && sudo udevadm control "
           "--reload), then unplug and replug the terminal";
  }
  if (!error.m_strText.empty()) return error.m_strText;
  return std::strerror(error.m_nError != 0 ? error.m_nError : EIO);
}
