/*
 * Checks a record in stages and collects the problems as text instead of stopping at the first.
 * Only a wrong size ends the check at once, because the later stages read fixed positions.
 */
#include "sim/SimRequestRecord.h"

#include <cstdio>

#include "protocol/Frames.h"

namespace {
constexpr size_t TIME_STAMP_DIGITS = 14;

// One part of the time stamp and its inclusive limits.
struct CDateField {
  const char* m_szName;
  size_t m_nOffset;  // within the digits
  size_t m_nWidth;
  int m_nMin;
  int m_nMax;
};

constexpr CDateField DATE_FIELDS[] = {
    {"year", 0, 4, 1970, 9999}, {"month", 4, 2, 1, 12},   {"day", 6, 2, 1, 31},
    {"hour", 8, 2, 0, 23},      {"minute", 10, 2, 0, 59}, {"second", 12, 2, 0, 60},
};
}  // namespace

std::vector<std::string> CheckTimeStampRecord(const std::vector<uint8_t>& abRecord) {
  std::vector<std::string> problems;
  char sz[128];
  if (abRecord.size() != TIME_STAMP_RECORD_SIZE) {
    std::snprintf(sz, sizeof sz, "request record of %zu bytes, expected %u", abRecord.size(), TIME_STAMP_RECORD_SIZE);
    problems.push_back(sz);
    return problems;
  }
  if (abRecord[0] != REQ_TIME_STAMP) {
    std::snprintf(sz, sizeof sz, "request record kind %u, expected %u", abRecord[0], REQ_TIME_STAMP);
    problems.push_back(sz);
  }
  bool bDigits = true;
  for (size_t i = 1; i <= TIME_STAMP_DIGITS; ++i) {
    if (abRecord[i] < '0' || abRecord[i] > '9') {
      std::snprintf(sz, sizeof sz, "request record byte %zu is 0x%02X, not a digit", i, abRecord[i]);
      problems.push_back(sz);
      bDigits = false;
    }
  }
  // A value is worked out only from digits, or the subtraction of '0' would give nonsense.
  if (bDigits) {
    for (const CDateField& field : DATE_FIELDS) {
      int nValue = 0;
      // The 1 skips the kind byte: the month, offset 4, is read from bytes 5 and 6, and "07" gives
      // 0 * 10 + 7 = 7.
      for (size_t i = 0; i < field.m_nWidth; ++i) nValue = nValue * 10 + (abRecord[1 + field.m_nOffset + i] - '0');
      if (nValue < field.m_nMin || nValue > field.m_nMax) {
        std::snprintf(sz, sizeof sz, "time stamp %s %d out of range", field.m_szName, nValue);
        problems.push_back(sz);
      }
    }
  }
  // The kind byte and 14 digits fill bytes 0 to 14, so the line end sits at 15 and 16.
  if (abRecord[15] != 0x0D || abRecord[16] != 0x0A) {
    std::snprintf(sz, sizeof sz, "request record ends with %02X %02X, expected 0D 0A", abRecord[15], abRecord[16]);
    problems.push_back(sz);
  }
  return problems;
}
