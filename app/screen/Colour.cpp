/*
 * Puts terminal colour codes round text and decides whether colour is wanted at all.
 */
#include "app/screen/Colour.h"

#include <cstdlib>

std::string Coloured(const std::string& strText, EColour eColour) {
  if (eColour == COLOUR_NONE || strText.empty()) return strText;
  // A new EColour value would come out yellow unless given a branch here.
  const char* pszCode = eColour == COLOUR_GREEN ? "\x1b[32m" : eColour == COLOUR_RED ? "\x1b[31m" : "\x1b[33m";
  return pszCode + strText + "\x1b[0m";
}

bool WantsColour(bool bTerminal) {
  const char* pszNoColour = std::getenv("NO_COLOR");
  return bTerminal && (pszNoColour == nullptr || *pszNoColour == '\0');
}
