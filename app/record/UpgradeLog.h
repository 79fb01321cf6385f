#pragma once

#include <atomic>
#include <string>

#include "app/record/UpgradeRecord.h"
#include "platform/AppendFile.h"

// The upgrade log that --log names: one line of JSON per terminal upgrade,
// appended to a file that several runs may share.
class CUpgradeLog {
 public:
  // Opens (or creates) the file for appending; false with the system's reason.
  bool Open(const std::string& strPath, std::string& strReason);
  const std::string& Path() const { return m_strPath; }
  // Appends the record as one line, whole (one write, never split by another
  // process's line), and on the disk when it returns. False with the reason.
  // Several threads may write at once.
  bool Write(const CUpgradeRecord& record, std::string& strReason);
  // A line of the log's own (a station's start or end), the same way.
  bool WriteLine(const std::string& strLine, std::string& strReason);
  // Whether a record could not be written: the run then fails, whatever its
  // upgrades came to, as its audit trail is not whole.
  bool HasFailed() const { return m_bFailed.load(); }

 private:
  CAppendFile m_file;
  std::string m_strPath;
  std::atomic<bool> m_bFailed{false};
};
