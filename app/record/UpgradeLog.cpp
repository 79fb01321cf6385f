#include "app/record/UpgradeLog.h"

bool CUpgradeLog::Open(const std::string& strPath, std::string& strReason) {
  m_strPath = strPath;
  return m_file.Open(strPath, strReason);
}

bool CUpgradeLog::Write(const CUpgradeRecord& record, std::string& strReason) {
  const std::string strLine = FormatUpgradeRecord(record) + "\n";
  if (m_file.Append(strLine.data(), strLine.size(), strReason)) return true;
  m_bFailed.store(true);
  return false;
}
