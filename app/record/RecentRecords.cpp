#include "app/record/RecentRecords.h"

#include <algorithm>

void CRecentRecords::Add(const std::string& strLine, uint64_t nId) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_nLastId = nId > m_nLastId ? nId : m_nLastId + 1;
  if (m_nKept == 0) return;
  if (m_entries.size() == m_nKept) m_entries.pop_front();
  m_entries.push_back(CRecordEntry{m_nLastId, strLine});
}

std::vector<CRecordEntry> CRecentRecords::After(uint64_t nAfter, size_t nLimit, uint64_t* pnFirstId) const {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (pnFirstId != nullptr) *pnFirstId = m_entries.empty() ? 0 : m_entries.front().m_nId;
  std::vector<CRecordEntry> entries;
  if (m_entries.empty() || nAfter >= m_nLastId) return entries;
  // Ids increase (a shared log's leave gaps): the first wanted is searched for.
  const auto itFirst = std::upper_bound(m_entries.begin(), m_entries.end(), nAfter,
                                        [](uint64_t nId, const CRecordEntry& entry) { return nId < entry.m_nId; });
  const size_t nFirst = static_cast<size_t>(itFirst - m_entries.begin());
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

