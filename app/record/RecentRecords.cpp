/*
 * Keeps a bounded queue of records under one mutex and returns copies, so a reader needs no lock
 * once it has its result. Ids are given out only by Add and entries leave only from the front,
 * which is what lets After compute a position instead of searching.
 */
#include "app/record/RecentRecords.h"

#include <algorithm>

void CRecentRecords::Add(const std::string& strLine) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_nLastId;
  // The id has already moved on, so LastId counts records even when none are kept.
  if (m_nKept == 0) return;
  if (m_entries.size() == m_nKept) m_entries.pop_front();
  m_entries.push_back(CRecordEntry{m_nLastId, strLine});
}

std::vector<CRecordEntry> CRecentRecords::After(uint64_t nAfter, size_t nLimit) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<CRecordEntry> entries;
  if (m_entries.empty() || nAfter >= m_nLastId) return entries;
  // Ids are consecutive: the first one wanted is found by its distance from the oldest.
  const uint64_t nOldest = m_entries.front().m_nId;
  // With ids 5 to 9 kept, nAfter 6 gives index 6 - 5 + 1 = 2, which is id 7; nAfter 3 gives index
  // 0. The check against m_nLastId above keeps the index below the size, so the subtraction below
  // cannot wrap.
  const size_t nFirst = nAfter < nOldest ? 0 : static_cast<size_t>(nAfter - nOldest + 1);
  const size_t nCount = std::min(nLimit, m_entries.size() - nFirst);
  entries.assign(m_entries.begin() + static_cast<std::ptrdiff_t>(nFirst),
                 m_entries.begin() + static_cast<std::ptrdiff_t>(nFirst + nCount));
  return entries;
}

std::vector<CRecordEntry> CRecentRecords::Newest(size_t n) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  const size_t nCount = std::min(n, m_entries.size());
  return std::vector<CRecordEntry>(m_entries.rbegin(), m_entries.rbegin() + static_cast<std::ptrdiff_t>(nCount));
}

uint64_t CRecentRecords::LastId() const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return m_nLastId;
}
