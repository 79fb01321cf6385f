/*
 * Reads the system clock afresh on each call and gives local time as a minute and second, as a
 * compact digit stamp, or as ISO 8601 text with its offset from UTC.
 */
#include "platform/LocalClock.h"

#include <windows.h>

#include <cstdio>

void CSystemClock::GetMinuteSecond(uint16_t& nMinute, uint16_t& nSecond) {
  SYSTEMTIME now{};
  // Both values come from one reading, so a minute that turns over cannot pair the old minute with
  // the new second.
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
  // Zero-padded from year to second, so stamps sort as text by local time: 5 March 2031, 07:08:09
  // gives 20310305070809.
  std::snprintf(sz, sizeof sz, "%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  return sz;
}

std::string FormatLocalTimeIso8601() {
  // One instant, read once, in both forms: the offset is their difference.
  // Should the conversion fail, the time in UTC is still true.
  FILETIME ftUtc{};
  GetSystemTimeAsFileTime(&ftUtc);
  SYSTEMTIME utc{};
  FileTimeToSystemTime(&ftUtc, &utc);
  SYSTEMTIME local = utc;
  FILETIME ftLocal = ftUtc;
  SYSTEMTIME converted{};
  FILETIME ftConverted{};
  // Both conversions must succeed before either result is used; otherwise the UTC defaults stand
  // and the offset prints as +00:00.
  if (SystemTimeToTzSpecificLocalTime(nullptr, &utc, &converted) && SystemTimeToFileTime(&converted, &ftConverted)) {
    local = converted;
    ftLocal = ftConverted;
  }
  auto Ticks = [](const FILETIME& ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
  };
  // FILETIME counts 100 ns; offsets are whole minutes.
  constexpr int64_t TICKS_PER_MINUTE = 600000000;
  const int64_t nOffsetMinutes = (Ticks(ftLocal) - Ticks(ftUtc)) / TICKS_PER_MINUTE;
  // The sign is printed separately, so hours and minutes come from the magnitude: -210 splits into
  // 3 and 30, printed as -03:30.
  const int64_t nAbsolute = nOffsetMinutes < 0 ? -nOffsetMinutes : nOffsetMinutes;
  char sz[96];
  std::snprintf(sz, sizeof sz, "%04u-%02u-%02uT%02u:%02u:%02u%c%02d:%02d", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond, nOffsetMinutes < 0 ? '-' : '+',
                static_cast<int>(nAbsolute / 60), static_cast<int>(nAbsolute % 60));
  return sz;
}
