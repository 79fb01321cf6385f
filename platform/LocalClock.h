#pragma once

#include <cstdint>
#include <string>

// The local wall clock as the serial write deadline reads it: minute and second
// only. Tests put a clock of their own in its place.
class CLocalClock {
 public:
  virtual ~CLocalClock() = default;
  virtual void GetMinuteSecond(uint16_t& nMinute, uint16_t& nSecond) = 0;
};

class CSystemClock : public CLocalClock {
 public:
  void GetMinuteSecond(uint16_t& nMinute, uint16_t& nSecond) override;
};

CLocalClock& SystemClock();

// The local time as 14 digits: year, month, day, hour, minute, second.
std::string FormatLocalTimeStamp();

// The local time in ISO 8601 with its offset from UTC, to the second:
// 2026-12-16T22:36:29+01:00.
std::string FormatLocalTimeIso8601();
