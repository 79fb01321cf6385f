#include "app/model/StationModel.h"

#include <algorithm>

namespace {

using CClock = std::chrono::steady_clock;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A terminal's key: its serial number, else its path, else its slot alone.
std::string TerminalKey(const CSlot& slot) {
  if (!slot.m_strSerial.empty()) return "serial:" + slot.m_strSerial;
  if (!slot.m_strPath.empty()) return "path:" + slot.m_strPath;
  return "slot:" + std::to_string(slot.m_nId);
}

}  // namespace

CStationModel::CStationModel(size_t nFinishedKept) : m_nFinishedKept(nFinishedKept) {}

bool CStationModel::PathBefore(const std::string& strA, const std::string& strB) {
  size_t i = 0, j = 0;
  while (i < strA.size() && j < strB.size()) {
    if (IsDigit(strA[i]) && IsDigit(strB[j])) {
      // Numbers of any length: without their leading zeros, the longer is
      // the greater, else the first digit that differs tells.
      size_t nEndA = i, nEndB = j;
      while (nEndA < strA.size() && IsDigit(strA[nEndA])) ++nEndA;
      while (nEndB < strB.size() && IsDigit(strB[nEndB])) ++nEndB;
      size_t nFromA = i, nFromB = j;
      while (nFromA + 1 < nEndA && strA[nFromA] == '0') ++nFromA;
      while (nFromB + 1 < nEndB && strB[nFromB] == '0') ++nFromB;
      if (nEndA - nFromA != nEndB - nFromB) return nEndA - nFromA < nEndB - nFromB;
      const int nCompare = strA.compare(nFromA, nEndA - nFromA, strB, nFromB, nEndB - nFromB);
      if (nCompare != 0) return nCompare < 0;
      i = nEndA;
      j = nEndB;
      continue;
    }
    if (strA[i] != strB[j]) return static_cast<unsigned char>(strA[i]) < static_cast<unsigned char>(strB[j]);
    ++i;
    ++j;
  }
  if (i < strA.size() || j < strB.size()) return j < strB.size();
  // Equal as numbers ("hidraw02", "hidraw2"): byte order, so that the order is strict.
  return strA < strB;
}

size_t CStationModel::TerminalLocked(const CSlot& slot) {
  const auto [it, bNew] = m_terminalIndex.try_emplace(TerminalKey(slot), m_terminals.size());
  if (bNew) m_terminals.emplace_back();
  return it->second;
}

void CStationModel::CountTerminalLocked(const CTerminal& terminal, int nSign) {
  if (terminal.m_nUnderWay > 0 || !terminal.m_bHasOutcome) return;
  switch (terminal.m_outcome.m_eState) {
    case SLOT_UPGRADED: m_terminalCounts.m_nUpgraded += nSign; break;
    case SLOT_FAILED: m_terminalCounts.m_nFailed += nSign; break;
    default: m_terminalCounts.m_nInterrupted += nSign; break;
  }
}

int CStationModel::AddSlot(const std::string& strPath, const std::string& strSerial, const std::string& strName) {
  std::lock_guard lock(m_mutex);
  // The finished slot at this port gives its row to the new one.
  if (!strPath.empty()) {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
      if (it->second.m_slot.m_strPath == strPath && IsFinished(it->second.m_slot.m_eState)) {
        m_finished.erase(std::find(m_finished.begin(), m_finished.end(), it->first));
        it = m_slots.erase(it);
      } else {
        ++it;
      }
    }
  }
  CSlotEntry entry;
  CSlot& slot = entry.m_slot;
  slot.m_nId = m_nNextId++;
  slot.m_strPath = strPath;
  slot.m_strSerial = strSerial;
  slot.m_strName = strName;
  slot.m_tStart = slot.m_tPhaseStart = slot.m_tProgress = CClock::now();
  entry.m_nTerminal = TerminalLocked(slot);
  CTerminal& terminal = m_terminals[entry.m_nTerminal];
  CountTerminalLocked(terminal, -1);
  ++terminal.m_nUnderWay;
  const int nId = slot.m_nId;
  m_slots.emplace(nId, std::move(entry));
  ++m_counts.m_nUnderWay;
  ++m_terminalCounts.m_nUnderWay;
  ChangedLocked();
  return nId;
}

CStationModel::CSlotEntry* CStationModel::UnderWayLocked(int nId) {
  auto it = m_slots.find(nId);
  if (it == m_slots.end() || IsFinished(it->second.m_slot.m_eState)) return nullptr;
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
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr) return;
  pEntry->m_slot.m_eState = eState;
  pEntry->m_slot.m_tPhaseStart = CClock::now();
  ChangedLocked();
}

void CStationModel::StartTransfer(int nId, ESlotState ePhase, uint32_t nTotal) {
  std::lock_guard lock(m_mutex);
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr || IsFinished(ePhase)) return;
  CSlot& slot = pEntry->m_slot;
  slot.m_eState = ePhase;
  slot.m_nDone = 0;
  slot.m_nTotal = nTotal;
  slot.m_nResends = 0;
  slot.m_strNote.clear();
  slot.m_tPhaseStart = slot.m_tProgress = CClock::now();
  ChangedLocked();
}

void CStationModel::SetDone(int nId, uint32_t nDone) {
  std::lock_guard lock(m_mutex);
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr) return;
  // Firmware only, as the records count it: the time stamp is no firmware.
  if (pEntry->m_slot.m_eState == SLOT_FIRMWARE && nDone > pEntry->m_slot.m_nDone)
    m_totals.m_nBytesSent += nDone - pEntry->m_slot.m_nDone;
  pEntry->m_slot.m_nDone = nDone;
  pEntry->m_slot.m_strNote.clear();
  pEntry->m_slot.m_tProgress = CClock::now();
  ChangedLocked();
}

void CStationModel::AddResend(int nId) {
  std::lock_guard lock(m_mutex);
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr) return;
  ++pEntry->m_slot.m_nResends;
  if (pEntry->m_slot.m_eState == SLOT_FIRMWARE) ++m_totals.m_nResends;
  ChangedLocked();
}

void CStationModel::SetNote(int nId, const std::string& strNote) {
  std::lock_guard lock(m_mutex);
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr) return;
  pEntry->m_slot.m_strNote = strNote;
  ChangedLocked();
}

void CStationModel::Finish(int nId, ESlotState eState, const std::string& strReason, const std::string& strBrief,
                           bool bOpenFailed) {
  if (!IsFinished(eState)) return;
  std::lock_guard lock(m_mutex);
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr) return;
  CSlot& slot = pEntry->m_slot;
  slot.m_eState = eState;
  slot.m_strReason = strReason;
  slot.m_strBrief = strBrief.empty() ? strReason : strBrief;
  slot.m_strNote.clear();
  slot.m_tEnd = CClock::now();
  m_bEndedSinceIdle = true;
  LeftUnderWayLocked();
  if (eState == SLOT_UPGRADED)
    ++m_counts.m_nUpgraded;
  else if (eState == SLOT_FAILED)
    ++m_counts.m_nFailed;
  else
    ++m_counts.m_nInterrupted;
  CountTotalsLocked(slot, bOpenFailed);

  CTerminal& terminal = m_terminals[pEntry->m_nTerminal];
  CountTerminalLocked(terminal, -1);
  --terminal.m_nUnderWay;
  terminal.m_bHasOutcome = true;
  terminal.m_outcome =
      CTerminalOutcome{slot.m_strName, slot.m_strPath, slot.m_strSerial, eState, slot.m_strBrief, strReason};
  CountTerminalLocked(terminal, +1);

  m_finished.push_back(nId);
  while (m_finished.size() > m_nFinishedKept) {
    m_slots.erase(m_finished.front());
    m_finished.pop_front();
  }
  ChangedLocked();
}

void CStationModel::CountTotalsLocked(const CSlot& slot, bool bOpenFailed) {
  switch (slot.m_eState) {
    case SLOT_UPGRADED: ++m_totals.m_nUpgraded; break;
    case SLOT_FAILED: ++(bOpenFailed ? m_totals.m_nOpenFailed : m_totals.m_nFailed); break;
    default: ++m_totals.m_nInterrupted; break;
  }
  const double dSeconds = std::chrono::duration<double>(slot.m_tEnd - slot.m_tStart).count();
  size_t nClass = 0;
  while (nClass < UPGRADE_DURATION_BOUNDS.size() && dSeconds > UPGRADE_DURATION_BOUNDS[nClass]) ++nClass;
  ++m_totals.m_anDurations[nClass];
  m_totals.m_dDurationSeconds += dSeconds;
}

void CStationModel::LeftUnderWayLocked() {
  --m_counts.m_nUnderWay;
  --m_terminalCounts.m_nUnderWay;
  if (m_counts.m_nUnderWay == 0 && m_bEndedSinceIdle) {
    ++m_nUnderWayEnded;
    m_bEndedSinceIdle = false;
  }
}

void CStationModel::Withdraw(int nId) {
  std::lock_guard lock(m_mutex);
  CSlotEntry* pEntry = UnderWayLocked(nId);
  if (pEntry == nullptr) return;
  CTerminal& terminal = m_terminals[pEntry->m_nTerminal];
  CountTerminalLocked(terminal, -1);
  --terminal.m_nUnderWay;
  CountTerminalLocked(terminal, +1);
  m_slots.erase(nId);
  LeftUnderWayLocked();
  ChangedLocked();
}

void CStationModel::MarkUnplugged(const std::string& strPath) {
  std::lock_guard lock(m_mutex);
  bool bChanged = false;
  for (auto& [nId, entry] : m_slots) {
    CSlot& slot = entry.m_slot;
    if (slot.m_strPath != strPath || strPath.empty() || !IsFinished(slot.m_eState) || slot.m_bUnplugged) continue;
    slot.m_bUnplugged = true;
    bChanged = true;
  }
  if (bChanged) ChangedLocked();
}

void CStationModel::Say(EStream eStream, const std::string& strText, ELinePriority ePriority) {
  std::lock_guard lock(m_mutex);
  m_journal.push_back(CJournalEntry{eStream, strText, ePriority});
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

CTerminalCounts CStationModel::TerminalCounts() const {
  std::lock_guard lock(m_mutex);
  return m_terminalCounts;
}

std::vector<CTerminalOutcome> CStationModel::TerminalOutcomes() const {
  std::lock_guard lock(m_mutex);
  std::vector<CTerminalOutcome> outcomes;
  for (const CTerminal& terminal : m_terminals)
    if (terminal.m_bHasOutcome) outcomes.push_back(terminal.m_outcome);
  return outcomes;
}

uint64_t CStationModel::Version() const {
  std::lock_guard lock(m_mutex);
  return m_nVersion;
}

bool CStationModel::WaitForChange(uint64_t nSeenVersion, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_mutex);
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
    for (const auto& [nId, entry] : m_slots) snapshot.m_slots.push_back(entry.m_slot);
    // By id already: a stable sort keeps that order within a path.
    std::stable_sort(snapshot.m_slots.begin(), snapshot.m_slots.end(),
                     [](const CSlot& a, const CSlot& b) { return PathBefore(a.m_strPath, b.m_strPath); });
  }
  snapshot.m_counts = m_counts;
  snapshot.m_terminals = m_terminalCounts;
  snapshot.m_totals = m_totals;
  snapshot.m_nUnderWayEnded = m_nUnderWayEnded;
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
  while (m_nJournalStart < nJournalEnd && !m_journal.empty()) {
    m_journal.pop_front();
    ++m_nJournalStart;
  }
}

void CStationModel::Close() {
  std::lock_guard lock(m_mutex);
  m_bClosed = true;
  m_cvChange.notify_all();
}
