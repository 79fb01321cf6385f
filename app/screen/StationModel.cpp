#include "app/screen/StationModel.h"

#include <algorithm>

namespace {

using CClock = std::chrono::steady_clock;

}  // namespace

CStationModel::CStationModel(size_t nFinishedKept) : m_nFinishedKept(nFinishedKept) {}

int CStationModel::AddSlot(const std::string& strPath, const std::string& strSerial, const std::string& strName) {
  std::lock_guard lock(m_mutex);
  CSlot slot;
  slot.m_nId = m_nNextId++;
  slot.m_strPath = strPath;
  slot.m_strSerial = strSerial;
  slot.m_strName = strName;
  slot.m_tStart = slot.m_tPhaseStart = CClock::now();
  m_slots.emplace(slot.m_nId, std::move(slot));
  ++m_counts.m_nUnderWay;
  ChangedLocked();
  return m_nNextId - 1;
}

CSlot* CStationModel::UnderWayLocked(int nId) {
  auto it = m_slots.find(nId);
  if (it == m_slots.end() || IsFinished(it->second.m_eState)) return nullptr;
  return &it->second;
}

void CStationModel::ChangedLocked() {
  ++m_nVersion;
  m_cvChange.notify_all();
}

void CStationModel::SetState(int nId, ESlotState eState) {
  if (IsFinished(eState)) {
    Finish(nId, eState, std::string());
    return;
  }
  std::lock_guard lock(m_mutex);
  CSlot* pSlot = UnderWayLocked(nId);
  if (pSlot == nullptr) return;
  pSlot->m_eState = eState;
  pSlot->m_tPhaseStart = CClock::now();
  ChangedLocked();
}

void CStationModel::StartTransfer(int nId, ESlotState ePhase, uint32_t nTotal) {
  std::lock_guard lock(m_mutex);
  CSlot* pSlot = UnderWayLocked(nId);
  if (pSlot == nullptr || IsFinished(ePhase)) return;
  pSlot->m_eState = ePhase;
  pSlot->m_nDone = 0;
  pSlot->m_nTotal = nTotal;
  pSlot->m_nResends = 0;
  pSlot->m_strNote.clear();
  pSlot->m_tPhaseStart = CClock::now();
  ChangedLocked();
}

void CStationModel::SetDone(int nId, uint32_t nDone) {
  std::lock_guard lock(m_mutex);
  CSlot* pSlot = UnderWayLocked(nId);
  if (pSlot == nullptr) return;
  pSlot->m_nDone = nDone;
  pSlot->m_strNote.clear();
  ChangedLocked();
}

void CStationModel::AddResend(int nId) {
  std::lock_guard lock(m_mutex);
  CSlot* pSlot = UnderWayLocked(nId);
  if (pSlot == nullptr) return;
  ++pSlot->m_nResends;
  ChangedLocked();
}

void CStationModel::SetNote(int nId, const std::string& strNote) {
  std::lock_guard lock(m_mutex);
  CSlot* pSlot = UnderWayLocked(nId);
  if (pSlot == nullptr) return;
  pSlot->m_strNote = strNote;
  ChangedLocked();
}

void CStationModel::Finish(int nId, ESlotState eState, const std::string& strReason) {
  if (!IsFinished(eState)) return;
  std::lock_guard lock(m_mutex);
  CSlot* pSlot = UnderWayLocked(nId);
  if (pSlot == nullptr) return;
  pSlot->m_eState = eState;
  pSlot->m_strReason = strReason;
  pSlot->m_strNote.clear();
  pSlot->m_tEnd = CClock::now();
  --m_counts.m_nUnderWay;
  if (eState == SLOT_UPGRADED)
    ++m_counts.m_nUpgraded;
  else if (eState == SLOT_FAILED)
    ++m_counts.m_nFailed;
  else
    ++m_counts.m_nInterrupted;
  m_finished.push_back(nId);
  while (m_finished.size() > m_nFinishedKept) {
    m_slots.erase(m_finished.front());
    m_finished.pop_front();
  }
  ChangedLocked();
}

void CStationModel::Say(EStream eStream, const std::string& strText) {
  std::lock_guard lock(m_mutex);
  m_journal.push_back(CJournalEntry{eStream, strText});
  ChangedLocked();
}

void CStationModel::SetFooter(std::vector<std::string> footer) {
  std::lock_guard lock(m_mutex);
  m_footer = std::move(footer);
  ChangedLocked();
}

CSlotCounts CStationModel::Counts() const {
  std::lock_guard lock(m_mutex);
  return m_counts;
}

uint64_t CStationModel::Version() const {
  std::lock_guard lock(m_mutex);
  return m_nVersion;
}

bool CStationModel::WaitForChange(uint64_t nSeenVersion, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
  // The condition is tested under the lock before any waiting, so a change made since the caller
  // read nSeenVersion returns at once and is not missed.
  return m_cvChange.wait_for(lock, timeout, [&] { return m_bClosed || m_nVersion != nSeenVersion; });
}

void CStationModel::Wake() {
  std::lock_guard lock(m_mutex);
  ChangedLocked();
}

CStationSnapshot CStationModel::Snapshot(uint64_t nJournalFrom, bool bWithSlots) const {
  std::lock_guard lock(m_mutex);
  CStationSnapshot snapshot;
  snapshot.m_nVersion = m_nVersion;
  if (bWithSlots) {
    snapshot.m_slots.reserve(m_slots.size());
    for (const auto& [nId, slot] : m_slots) snapshot.m_slots.push_back(slot);
  }
  snapshot.m_counts = m_counts;
  snapshot.m_footer = m_footer;
  const uint64_t nFrom = std::max(nJournalFrom, m_nJournalStart);
  snapshot.m_nJournalEnd = m_nJournalStart + m_journal.size();
  if (nFrom < snapshot.m_nJournalEnd)
    snapshot.m_journal.assign(m_journal.begin() + static_cast<std::ptrdiff_t>(nFrom - m_nJournalStart),
                              m_journal.end());
  snapshot.m_bClosed = m_bClosed;
  return snapshot;
}

void CStationModel::DropJournal(uint64_t nJournalEnd) {
  std::lock_guard lock(m_mutex);
  // Stops at an empty journal, so an end beyond the last entry cannot push m_nJournalStart past
  // the position of the next one.
  while (m_nJournalStart < nJournalEnd && !m_journal.empty()) {
    m_journal.pop_front();
    ++m_nJournalStart;
  }
}

void CStationModel::Close() {
  std::lock_guard lock(m_mutex);
  // Leaves the version as it is; the waits end because their condition tests m_bClosed too.
  m_bClosed = true;
  m_cvChange.notify_all();
}
