#include "app/record/UpgradeLog.h"

#include <algorithm>

#include "app/record/LogLineId.h"

namespace {

// Another run holds the log only while it reads its end and appends a line.
constexpr int UPGRADE_LOG_LOCK_WAIT_MS = 2000;

}  // namespace

bool CUpgradeLog::Open(const std::string& strPath, std::string& strReason) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_strPath = strPath;
  if (!m_file.Open(strPath, strReason)) return false;
  bool bEndsLine = true;
  m_nLastId = LastIdNow(bEndsLine);
  return true;
}

bool CUpgradeLog::Write(const CUpgradeRecord& record, CLogWrite& write) {
  return WriteLine(FormatUpgradeRecord(record), write);
}

bool CUpgradeLog::WriteLine(const std::string& strLine, CLogWrite& write) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  write = CLogWrite();
  FollowPath(write.m_strNotice);
  // Without the lock (another process holding it for seconds) the line is
  // still written: a record kept matters more than an id shared.
  const bool bLocked = m_file.Lock(UPGRADE_LOG_LOCK_WAIT_MS);
  bool bEndsLine = true;
  m_nLastId = std::max(m_nLastId, LastIdNow(bEndsLine));
  write.m_nId = ++m_nLastId;
  // A line cut by a crash is ended first, so that this one stands on its own.
  // Appended piece by piece: g++ 12 at -O3 sees overlapping copies in
  // operator+ of a literal and a temporary where there are none (-Wrestrict).
  std::string strWhole;
  if (!bEndsLine) strWhole += '\n';
  strWhole += WithLogId(write.m_nId, strLine);
  strWhole += '\n';
  const bool bWritten = m_file.Append(strWhole.data(), strWhole.size(), write.m_strReason);
  if (bLocked) m_file.Unlock();
  if (!bWritten) m_bFailed.store(true);
  return bWritten;
}

void CUpgradeLog::FollowPath(std::string& strNotice) {
  const EAppendPath ePath = m_file.LookAtPath();
  if (ePath == APPEND_PATH_SAME) return;
  if (ePath == APPEND_PATH_TRUNCATED) {
    // Appending puts the line at the new end by itself.
    strNotice = "the log " + m_strPath + " was rotated (truncated): writing on from its start";
    return;
  }
  std::string strReason;
  if (m_file.Open(m_strPath, strReason)) {
    m_bReopenFailureSaid = false;
    strNotice = "the log " + m_strPath + " was rotated: writing to the new " + m_strPath;
    return;
  }
  // Kept in the file it was renamed to rather than lost; the path is tried
  // again before the next line, and the failure said once.
  if (m_bReopenFailureSaid) return;
  m_bReopenFailureSaid = true;
  strNotice = "the log " + m_strPath + " was rotated, but the new one cannot be opened: " + strReason +
              ": writing on to the file it was renamed to";
}

uint64_t CUpgradeLog::LastIdNow(bool& bEndsLine) {
  CLogEnd end;
  uint64_t nSize = 0;
  const bool bRead = m_file.Size(nSize) && ReadLogEnd(nSize, [this](uint64_t nOffset, char* pBuffer, size_t nCount) {
    return m_file.ReadAt(nOffset, pBuffer, nCount);
  }, end);
  bEndsLine = !bRead || end.m_bEndsLine;
  if (end.m_nLastId > 0) return end.m_nLastId;
  // No record yet: a rotation renamed the log's records to LOG.1.
  CLogEnd before;
  return ReadLogEndAt(m_strPath + ".1", before) ? before.m_nLastId : 0;
}
