#include "platform/DeviceAccess.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

std::string DescribeDeviceAccess(const std::string& strPath) {
  if (access(strPath.c_str(), R_OK | W_OK) == 0 || (errno != EACCES && errno != EPERM)) return {};
  char szReal[PATH_MAX];
  const std::string strDevice = realpath(strPath.c_str(), szReal) != nullptr ? szReal : strPath;
  return "permission denied on " + strDevice +
         "; install the udev rule (sudo cp packaging/70-kt7r.rules /etc/udev/rules.d/ && sudo udevadm control "
         "--reload), then unplug and replug the terminal";
}
