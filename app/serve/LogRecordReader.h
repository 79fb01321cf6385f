#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/record/RecordEntry.h"

// The upgrade log's records as the station's server hands them out. A
// record's id is its line number in the file (from 1), so that ids stay put
// across stations appending to the same file and a reader keeps its place.
// Only whole lines count: a line still being written is not yet a record.
// Lines that are not JSON objects keep their number but are never returned.
class CLogRecordReader {
 public:
  explicit CLogRecordReader(std::string strPath) : m_strPath(std::move(strPath)) {}

  const std::string& Path() const { return m_strPath; }
  // At most nLimit records with ids above nAfter, in order; bMore: whether a
  // record follows them. False with the reason when the file cannot be read.
  // The line starts learnt so far are kept and only the file's new bytes are
  // read; a file found shorter than that, or not ending a line where one
  // ended, was replaced or truncated and is learnt again from its start.
  bool Read(uint64_t nAfter, size_t nLimit, std::vector<CRecordEntry>& records, bool& bMore, std::string& strReason);

 private:
  // Learns the whole lines the file's nSize bytes hold beyond those known.
  void Learn(std::ifstream& file, uint64_t nSize);
  // The records after nAfter from the lines learnt; false when the file ended first.
  bool Collect(std::ifstream& file, uint64_t nAfter, size_t nLimit, std::vector<CRecordEntry>& records,
               bool& bMore) const;
  void Forget();

  const std::string m_strPath;
  std::mutex m_mutex;                  // the server may read from more than one thread
  std::vector<uint64_t> m_lineStarts;  // line n starts at m_lineStarts[n - 1]
  uint64_t m_nIndexedEnd = 0;          // just past the last whole line learnt
};
