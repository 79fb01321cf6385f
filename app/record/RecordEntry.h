#pragma once

#include <cstdint>
#include <string>

// One record as the station hands it out: its id (in order, never reused
// within its source) and its line of JSON, without the line end.
struct CRecordEntry {
  uint64_t m_nId = 0;
  std::string m_strLine;
};
