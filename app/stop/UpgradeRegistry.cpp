#include "app/stop/UpgradeRegistry.h"

#include <algorithm>

void CUpgradeRegistry::Add(CUnderWayUpgrade& upgrade) {
  std::lock_guard lock(m_mutex);
  m_upgrades.push_back(&upgrade);
  if (m_bClosed) upgrade.CloseLink();
}

void CUpgradeRegistry::Remove(CUnderWayUpgrade& upgrade) {
  std::lock_guard lock(m_mutex);
  std::erase(m_upgrades, &upgrade);
}

void CUpgradeRegistry::CloseAll() {
  std::lock_guard lock(m_mutex);
  m_bClosed = true;
  // Each Close is bounded: it wakes and joins the link's own threads.
  for (CUnderWayUpgrade* pUpgrade : m_upgrades) pUpgrade->CloseLink();
}

std::vector<std::string> CUpgradeRegistry::RecordEveryUnderWay(const std::string& strReason) {
  std::lock_guard lock(m_mutex);
  std::vector<std::string> cut;
  for (CUnderWayUpgrade* pUpgrade : m_upgrades)
    if (pUpgrade->RecordInterrupted(strReason)) cut.push_back(pUpgrade->Name());
  return cut;
}

bool CUpgradeRegistry::IsClosed() {
  std::lock_guard lock(m_mutex);
  return m_bClosed;
}

size_t CUpgradeRegistry::Count() {
  std::lock_guard lock(m_mutex);
  return m_upgrades.size();
}
