#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "app/record/RecordEntry.h"

// Without a log the page's records come from memory: a long shift's last ones.
constexpr size_t RECENT_RECORDS_KEPT = 10000;
// With a log they come from the log, and memory holds only what the page's
// history shows (its last 20), with room to spare.
constexpr size_t RECENT_RECORDS_FOR_HISTORY = 64;

// The station's last records in memory, for a station without a log and for
// its page's history. Upgrade threads add, the server's thread reads. Ids
// are the log's when the station keeps one, else they grow from 1 in the
// order added, as a new log's would; only the last nKept are kept, so that a
// long shift's memory stays bounded.
class CRecentRecords {
 public:
  explicit CRecentRecords(size_t nKept = RECENT_RECORDS_KEPT) : m_nKept(nKept) {}

  // One line of JSON, the text the log gets, without its line end; nId: the
  // id the log gave it, 0 (or one not above the last) for the next one.
  void Add(const std::string& strLine, uint64_t nId = 0);
  // At most nLimit records with ids above nAfter, oldest first: from the
  // oldest kept when those just above nAfter are gone. *pnFirstId: the
  // oldest id kept then (0: none).
  std::vector<CRecordEntry> After(uint64_t nAfter, size_t nLimit, uint64_t* pnFirstId = nullptr) const;
  // The last n records, newest first.
  std::vector<CRecordEntry> Newest(size_t n) const;
  // The id of the last record added; 0 before the first.
  uint64_t LastId() const;

 private:
  const size_t m_nKept;
  mutable std::mutex m_mutex;
  std::deque<CRecordEntry> m_entries;  // increasing ids, oldest first
  uint64_t m_nLastId = 0;
};
