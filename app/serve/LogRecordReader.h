#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/record/RecordEntry.h"
#include "platform/FileIdentity.h"

// A page of records, oldest first.
struct CRecordsPage {
  std::vector<CRecordEntry> m_records;
  bool m_bMore = false;     // a record follows them
  uint64_t m_nFirstId = 0;  // the oldest id still held; 0 when none is
  bool m_bMissed = false;   // records just after the id asked from are no longer held
};

// The upgrade log's records as the station's server hands them out, by the
// ids the log's lines carry (app/record/LogLineId.h), from the log and the
// file a rotation renamed it to (LOG.1, uncompressed), so that a reader
// keeps its place across rotations. Only whole lines count: a line still
// being written is not yet a record. Lines that are not JSON objects are
// never returned.
class CLogRecordReader {
 public:
  explicit CLogRecordReader(std::string strPath)
      : m_current(strPath), m_rotated(strPath + ".1"), m_strPath(std::move(strPath)) {}

  const std::string& Path() const { return m_strPath; }
  // At most nLimit records with ids above nAfter, in order: LOG.1's first
  // when it holds some, then LOG's. False with the reason when the log
  // cannot be read. The records learnt so far are kept and only a file's
  // new bytes are read; a file that is another one, shorter than learnt, or
  // not ending a line where one ended, was rotated, replaced or truncated and
  // is learnt again from its start.
  bool Read(uint64_t nAfter, size_t nLimit, CRecordsPage& page, std::string& strReason);

 private:
  struct CIndexedRecord {
    uint64_t m_nId;
    uint64_t m_nStart;
    uint64_t m_nStop;  // just past its line end
  };
  struct CIndexedFile {
    explicit CIndexedFile(std::string strPath) : m_strPath(std::move(strPath)) {}
    const std::string m_strPath;
    bool m_bPresent = false;
    CFileIdentity m_identity;
    std::vector<CIndexedRecord> m_records;  // ids increasing
    uint64_t m_nLines = 0;                  // whole lines learnt, records or not
    uint64_t m_nIndexedEnd = 0;             // just past the last whole line learnt
    // The last whole line learnt: where it starts and its first bytes (its
    // line end too when short), which a file truncated and written again
    // past them no longer holds there.
    uint64_t m_nLastLineStart = 0;
    std::string m_strLastLineHead;
  };

  // Whether the file still holds the last line learnt where it was learnt.
  static bool HoldsLastLine(const CIndexedFile& indexed, std::ifstream& file);
  // Brings the file's index up to the file as it is: false with the reason
  // when it is there but cannot be read; a file not there holds nothing.
  static bool Refresh(CIndexedFile& indexed, std::ifstream& file, std::string& strReason);
  static void Learn(CIndexedFile& indexed, std::ifstream& file, uint64_t nSize);
  // Adds the records above nAfter to the page; false when the file ended first.
  static bool Collect(const CIndexedFile& indexed, std::ifstream& file, uint64_t nAfter, size_t nLimit,
                      CRecordsPage& page);
  static void Forget(CIndexedFile& indexed);

  std::mutex m_mutex;  // the server may read from more than one thread
  CIndexedFile m_current;
  CIndexedFile m_rotated;
  const std::string m_strPath;
};
