#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The ids of the upgrade log's lines. Every line the log gets is a JSON
// object whose first member is its "id": increasing through the log and its
// rotations. A line of an earlier version has none: its id is its line
// number in its file, which is what those versions handed out.
//   {"id":412,"start":...}   {"id":413,"event":"station_end",...}

// The line (a JSON object, without its line end) with "id" as its first member.
std::string WithLogId(uint64_t nId, const std::string& strLine);

// The record's id: the line's "id", else nLineNumber; false when the line is
// not a JSON object (it is then no record). Lines in the writer's form and
// lines without "id" are judged by their start and braces only: the reader
// checks a line whole before it hands it out. bOwn: the line carries its id.
bool LogLineId(std::string_view strLine, uint64_t nLineNumber, uint64_t& nId, bool* pbOwn = nullptr);

// Reads exactly nCount bytes at nOffset; false when it cannot.
using FnLogReadAt = std::function<bool(uint64_t nOffset, char* pBuffer, size_t nCount)>;

// What the end of a log of nSize bytes tells the writer.
struct CLogEnd {
  uint64_t m_nLastId = 0;    // the last record's id; 0 when the file has none
  bool m_bEndsLine = true;   // false: its last line was cut (a crash while it was written)
};

// Reads back from the end only as far as the last record (a whole file only
// for a last record without its own id, whose line number it needs). False
// when the file could not be read.
bool ReadLogEnd(uint64_t nSize, const FnLogReadAt& fnReadAt, CLogEnd& end);

// The same for the file at a path; a file that is not there has no record.
bool ReadLogEndAt(const std::string& strPath, CLogEnd& end);
