#include "platform/HostName.h"

#include <windows.h>

#include <vector>

std::string LocalHostName() {
  DWORD nSize = 0;
  // The first call gives the size the name needs, its terminator included.
  GetComputerNameExA(ComputerNameDnsHostname, nullptr, &nSize);
  if (nSize == 0) return std::string();
  std::vector<char> name(nSize + 1, '\0');
  nSize = static_cast<DWORD>(name.size());
  if (!GetComputerNameExA(ComputerNameDnsHostname, name.data(), &nSize)) return std::string();
  return std::string(name.data(), nSize);
}
