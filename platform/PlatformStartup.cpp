#include "platform/PlatformStartup.h"

#include <clocale>
#include <initializer_list>

bool PlatformStartup() {
  // The user's locale first; when the environment names one that is not
  // installed, a UTF-8 locale that glibc always carries, then plain C.
  for (const char* pszLocale : {"", "C.UTF-8", "C"}) {
    if (std::setlocale(LC_CTYPE, pszLocale) != nullptr) return true;
  }
  return false;
}
