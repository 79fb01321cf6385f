#include "app/screen/NamedTerminals.h"

std::string NamedTerminals(const std::vector<std::string>& names) {
  std::string strList;
  for (size_t n = 0; n < names.size() && n < NAMED_TERMINALS_MAX; ++n) strList += (n == 0 ? "" : ", ") + names[n];
  if (names.size() > NAMED_TERMINALS_MAX)
    strList += ", and " + std::to_string(names.size() - NAMED_TERMINALS_MAX) + " more";
  return strList;
}

std::string NamedTerminals(const std::vector<std::string>& names, const std::string& strLogPath) {
  std::string strList = NamedTerminals(names);
  if (names.size() > NAMED_TERMINALS_MAX) strList += strLogPath.empty() ? " above" : ": see " + strLogPath;
  return strList;
}
