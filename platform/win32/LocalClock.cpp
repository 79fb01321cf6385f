#include "platform/LocalClock.h"

#include <windows.h>

#include <cstdio>

void CSystemClock::GetMinuteSecond(uint16_t& nMinute, uint16_t& nSecond) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  nMinute = now.wMinute;
  nSecond = now.wSecond;
}

CLocalClock& SystemClock() {
  static CSystemClock s_clock;
  return s_clock;
}

std::string FormatLocalTimeStamp() {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  char sz[32];
  std::snprintf(sz, sizeof sz, "%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return sz;
}
