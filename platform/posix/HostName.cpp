#include "platform/HostName.h"

#include <limits.h>
#include <unistd.h>

std::string LocalHostName() {
  // One more byte than the longest name, so that a name is always terminated.
  char szName[HOST_NAME_MAX + 2] = {};
  if (gethostname(szName, sizeof szName - 1) != 0) return std::string();
  return szName;
}
