#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The host's time-stamp request record: REQ_TIME_STAMP, 14 digits of local
// time (year, month, day, hour, minute, second), CR, LF. Yields every way in
// which the record breaks that layout; empty when it is sound.
std::vector<std::string> CheckTimeStampRecord(const std::vector<uint8_t>& abRecord);
