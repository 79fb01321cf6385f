/*
 * Asks the system for the text and trims its end; a failed lookup has length 0 and so ends in the
 * number.
 */
#include "platform/win32/SystemMessage.h"

#include <windows.h>

std::string SystemMessage(uint32_t nError) {
  char szText[512] = {};
  // Inserts such as %1 stay as they are, since no arguments are passed.
  const DWORD nLength = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, nError,
                                      0, szText, sizeof szText, nullptr);
  std::string strText(szText, nLength);
  while (!strText.empty() && (strText.back() == '\r' || strText.back() == '\n' || strText.back() == ' '))
    strText.pop_back();
  if (strText.empty()) strText = "error " + std::to_string(nError);
  return strText;
}
