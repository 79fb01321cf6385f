#include "platform/DeviceAccess.h"

#include <cerrno>
#include <cstring>

// HID terminals need no driver and no rights of their own on Windows: the
// system's words are all there is to say about a refusal.
std::string DescribeDeviceOpenError(const std::string&, const CDeviceOpenError& error) {
  if (error.m_nError == EBUSY) return "in use by another program";
  const std::string strText = !error.m_strText.empty() ? error.m_strText : std::strerror(error.m_nError);
  // The system's words alone may not say that this user was refused.
  if (error.m_nError == EACCES || error.m_nError == EPERM)
    return "permission denied (" + strText + "): replug the terminal and retry";
  return strText;
}

std::string DescribeDeviceHoldError(const std::string& strPath, const CDeviceOpenError& error) {
  // The claim is brimload's own named object: only another run makes one.
  if (error.m_nError == EBUSY) return "in use by another run (another brimload is upgrading it)";
  return DescribeDeviceOpenError(strPath, error);
}
