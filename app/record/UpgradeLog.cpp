/*
 * Turns records into lines and appends them to the opened file, remembering whether an append ever
 * failed.
 */
#include "app/record/UpgradeLog.h"

bool CUpgradeLog::Open(const std::string& strPath, std::string& strReason) {
  m_strPath = strPath;
  return m_file.Open(strPath, strReason);
}

bool CUpgradeLog::Write(const CUpgradeRecord& record, std::string& strReason) {
  return WriteLine(FormatUpgradeRecord(record), strReason);
}

bool CUpgradeLog::WriteLine(const std::string& strLine, std::string& strReason) {
  const std::string strWhole = strLine + "\n";
  if (m_file.Append(strWhole.data(), strWhole.size(), strReason)) return true;
  // Not set back by a later success, so one lost line marks the whole log as failed.
  m_bFailed.store(true);
  return false;
}
