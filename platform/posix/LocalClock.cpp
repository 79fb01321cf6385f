/*
 * Reads the system's wall clock as local time and gives it as numbers or text. Each call works
 * from a single LocalNow result, so its fields belong to one moment.
 */
#include "platform/LocalClock.h"

#include <cstdio>
#include <ctime>

namespace {
std::tm LocalNow() {
  std::time_t t = std::time(nullptr);
  std::tm tmNow{};
  // Fills the caller's own structure, where localtime would share one between threads.
  localtime_r(&t, &tmNow);
  return tmNow;
}
}  // namespace

void CSystemClock::GetMinuteSecond(uint16_t& nMinute, uint16_t& nSecond) {
  std::tm tmNow = LocalNow();
  nMinute = static_cast<uint16_t>(tmNow.tm_min);
  // A leap second reads as 60; keep it, the deadline arithmetic tolerates it.
  nSecond = static_cast<uint16_t>(tmNow.tm_sec);
}

CLocalClock& SystemClock() {
  static CSystemClock s_clock;
  return s_clock;
}

std::string FormatLocalTimeStamp() {
  std::tm t = LocalNow();
  char sz[32];
  // tm_year counts from 1900 and tm_mon from 0, hence the additions.
  std::snprintf(sz, sizeof sz, "%04d%02d%02d%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return sz;
}

std::string FormatLocalTimeIso8601() {
  std::tm t = LocalNow();
  // tm_gmtoff, not %z, whose text has no colon.
  const long nOffsetMinutes = t.tm_gmtoff / 60;
  // The sign is printed apart from the digits: -210 minutes becomes 210, then 3 and 30, giving
  // -03:30.
  const long nAbsolute = nOffsetMinutes < 0 ? -nOffsetMinutes : nOffsetMinutes;
  char sz[96];
  std::snprintf(sz, sizeof sz, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, nOffsetMinutes < 0 ? '-' : '+', nAbsolute / 60,
                nAbsolute % 60);
  return sz;
}
