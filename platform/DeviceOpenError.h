#pragma once

#include <string>

// Why a device could not be opened or held: the cause as an errno value
// (EACCES, EBUSY for a device another program holds, EMFILE, ENOENT ...; the
// Windows layer maps its system codes onto these) and the system's own words.
struct CDeviceOpenError {
  int m_nError = 0;
  std::string m_strText;
};
