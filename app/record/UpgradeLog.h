#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/record/UpgradeRecord.h"
#include "platform/AppendFile.h"

// How one line went into the log.
struct CLogWrite {
  uint64_t m_nId = 0;       // the id the line was given (also when it could not be written)
  std::string m_strNotice;  // for standard error, without "brimload: ": the log was rotated
  std::string m_strReason;  // why the line could not be written
};

// The upgrade log that --log names: one line of JSON per terminal upgrade and
// a station's start and end, each with its id (app/record/LogLineId.h),
// appended to a file that several runs may share. The log follows its path:
// a file renamed away (a rotation that creates a new one), removed or
// truncated is seen before the next line, which goes to the file the path
// names then, its id continuing the log's.
class CUpgradeLog {
 public:
  // Opens (or creates) the file for appending; false with the system's reason.
  bool Open(const std::string& strPath, std::string& strReason);
  const std::string& Path() const { return m_strPath; }
  // Appends the record as one line, whole (one write, never split by another
  // process's line), and on the disk when it returns. False with the reason.
  // Several threads may write at once.
  bool Write(const CUpgradeRecord& record, CLogWrite& write);
  // A line of the log's own (a station's start or end), the same way. Its id
  // follows the last record of the file (of the file before it, LOG.1, when
  // this one has none yet) and any this log wrote, whoever else appends:
  // other runs sharing the file are kept out between the reading and the
  // writing.
  bool WriteLine(const std::string& strLine, CLogWrite& write);
  // Whether a record could not be written: the run then fails, whatever its
  // upgrades came to, as its audit trail is not whole.
  bool HasFailed() const { return m_bFailed.load(); }

 private:
  // Before a line: takes the file the path names now when the open one was
  // rotated; the notice for standard error when it was.
  void FollowPath(std::string& strNotice);
  // The last id of the log as it is now: its file's, else LOG.1's.
  uint64_t LastIdNow(bool& bEndsLine);

  std::mutex m_mutex;  // one line at a time
  CAppendFile m_file;
  std::string m_strPath;
  uint64_t m_nLastId = 0;  // the last id written or found
  bool m_bReopenFailureSaid = false;
  std::atomic<bool> m_bFailed{false};
};
