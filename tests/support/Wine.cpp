/*
 * Wine's ntdll.dll exports wine_get_version, which Windows' own does not, so looking up that name
 * tells them apart.
 */
#include "support/Wine.h"

#ifdef _WIN32
#include <windows.h>

bool RunsUnderWine() {
  const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
  return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
}
#else
bool RunsUnderWine() { return false; }
#endif
