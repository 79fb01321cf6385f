#include "app/serve/LogRecordReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "app/record/LogLineId.h"

namespace {

constexpr size_t CHUNK_BYTES = 64 * 1024;
// How much of the last line learnt is kept to tell the file again: its start
// holds the record's id.
constexpr size_t LAST_LINE_HEAD_BYTES = 256;
// A name replaced between its look and its open more often than this in one
// read is not waited for.
constexpr int REFRESH_TRIES = 3;

// Whether the name can be opened as a regular file: false with the reason
// when it cannot (a folder, a FIFO, whose opening would wait for a writer, or
// a device), false with none when nothing is there; true too when the library
// cannot judge the name (it then meets the open itself).
bool IsRegularThere(const std::string& strPath, std::string& strReason) {
  strReason.clear();
  std::error_code error;
  std::filesystem::file_status status;
  try {
    status = std::filesystem::status(std::filesystem::path(strPath), error);
  } catch (const std::exception&) {
    return true;
  }
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) {
    strReason = error.message();
    return false;
  }
  if (std::filesystem::is_directory(status)) {
    strReason = "it is a folder";
    return false;
  }
  if (!std::filesystem::is_regular_file(status)) {
    strReason = "it is not a regular file";
    return false;
  }
  return true;
}

bool OpenLog(const std::string& strPath, std::ifstream& file, std::string& strReason) {
  errno = 0;
  file.close();
  file.clear();
  file.open(strPath, std::ios::in | std::ios::binary);
  if (file.is_open()) return true;
  strReason = errno != 0 ? std::strerror(errno) : "it cannot be opened";
  return false;
}

// Reads nCount bytes at nOffset; false when the file ends first.
bool ReadAt(std::ifstream& file, uint64_t nOffset, char* pBuffer, size_t nCount) {
  file.clear();
  file.seekg(static_cast<std::streamoff>(nOffset));
  file.read(pBuffer, static_cast<std::streamsize>(nCount));
  return file.gcount() == static_cast<std::streamsize>(nCount);
}

bool IsJsonObject(const std::string& strLine) {
  const size_t nFirst = strLine.find_first_not_of(" \t\r");
  return nFirst != std::string::npos && strLine[nFirst] == '{' && nlohmann::json::accept(strLine);
}

}  // namespace

bool CLogRecordReader::Read(uint64_t nAfter, size_t nLimit, CRecordsPage& page, std::string& strReason) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  page = CRecordsPage();
  std::ifstream current;
  std::ifstream rotated;
  if (!Refresh(m_current, current, strReason) || !Refresh(m_rotated, rotated, strReason)) return false;
  // Right after a rotation renamed it the log may not be there yet: LOG.1 then holds its records.
  if (!m_current.m_bPresent && !m_rotated.m_bPresent) {
    strReason = std::make_error_code(std::errc::no_such_file_or_directory).message();
    return false;
  }
  // The rotated file's records first; the log's are those after them.
  uint64_t nFrom = nAfter;
  bool bWhole = true;
  if (!m_rotated.m_records.empty()) {
    bWhole = Collect(m_rotated, rotated, nAfter, nLimit, page);
    nFrom = std::max(nAfter, m_rotated.m_records.back().m_nId);
    page.m_nFirstId = m_rotated.m_records.front().m_nId;
  } else if (!m_current.m_records.empty()) {
    page.m_nFirstId = m_current.m_records.front().m_nId;
  }
  if (bWhole && !page.m_bMore && !m_current.m_records.empty())
    bWhole = Collect(m_current, current, nFrom, nLimit, page);
  if (!bWhole) {
    Forget(m_current);
    Forget(m_rotated);
    page = CRecordsPage();
    strReason = "it shrank while being read";
    return false;
  }
  page.m_bMissed = page.m_nFirstId > 0 && nAfter < page.m_nFirstId - 1;
  return true;
}

bool CLogRecordReader::Refresh(CIndexedFile& indexed, std::ifstream& file, std::string& strReason) {
  for (int nTry = 0; nTry < REFRESH_TRIES; ++nTry) {
    CFileIdentity identity;
    uint64_t nLength = 0;
    if (!IsRegularThere(indexed.m_strPath, strReason) || !IdentifyFile(indexed.m_strPath, identity, nLength)) {
      if (!strReason.empty()) return false;
      Forget(indexed);
      indexed.m_bPresent = false;
      return true;
    }
    if (!OpenLog(indexed.m_strPath, file, strReason)) return false;
    // Renamed between the look and the open: the stream may be another file.
    CFileIdentity opened;
    if (!IdentifyFile(indexed.m_strPath, opened, nLength) || !(opened == identity)) continue;
    if (!indexed.m_bPresent || !(indexed.m_identity == identity)) Forget(indexed);
    indexed.m_bPresent = true;
    indexed.m_identity = identity;
    file.seekg(0, std::ios::end);
    const std::streamoff nEnd = file.tellg();
    if (nEnd < 0) {
      strReason = "its length cannot be read";
      return false;
    }
    Learn(indexed, file, static_cast<uint64_t>(nEnd));
    return true;
  }
  strReason = "it was replaced again and again while being read";
  return false;
}

void CLogRecordReader::Learn(CIndexedFile& indexed, std::ifstream& file, uint64_t nSize) {
  // Appending only ever adds after the last line end: anything else is
  // another file, also one truncated and written again past that end.
  char cLast = '\n';
  if (nSize < indexed.m_nIndexedEnd ||
      (indexed.m_nIndexedEnd > 0 && (!ReadAt(file, indexed.m_nIndexedEnd - 1, &cLast, 1) || cLast != '\n' ||
                                     !HoldsLastLine(indexed, file)))) {
    Forget(indexed);
  }
  // A last line without its end is left for a later read.
  std::vector<char> chunk(CHUNK_BYTES);
  std::string strLine;
  uint64_t nLineStart = indexed.m_nIndexedEnd;
  for (uint64_t nOffset = indexed.m_nIndexedEnd; nOffset < nSize;) {
    const size_t nCount = static_cast<size_t>(std::min<uint64_t>(CHUNK_BYTES, nSize - nOffset));
    if (!ReadAt(file, nOffset, chunk.data(), nCount)) break;  // shrunk meanwhile: judged on the next read
    size_t nPieceStart = 0;
    for (size_t i = 0; i < nCount; ++i) {
      if (chunk[i] != '\n') continue;
      strLine.append(chunk.data() + nPieceStart, i - nPieceStart);
      nPieceStart = i + 1;
      ++indexed.m_nLines;
      uint64_t nId = 0;
      // Ids only increase: a line that would go back is no record to page by.
      if (LogLineId(strLine, indexed.m_nLines, nId) &&
          (indexed.m_records.empty() || nId > indexed.m_records.back().m_nId))
        indexed.m_records.push_back(CIndexedRecord{nId, nLineStart, nOffset + i + 1});
      indexed.m_nLastLineStart = nLineStart;
      indexed.m_strLastLineHead.assign(strLine, 0, LAST_LINE_HEAD_BYTES);
      if (indexed.m_strLastLineHead.size() < LAST_LINE_HEAD_BYTES) indexed.m_strLastLineHead += '\n';
      strLine.clear();
      nLineStart = nOffset + i + 1;
    }
    strLine.append(chunk.data() + nPieceStart, nCount - nPieceStart);
    nOffset += nCount;
  }
  indexed.m_nIndexedEnd = nLineStart;
}

bool CLogRecordReader::Collect(const CIndexedFile& indexed, std::ifstream& file, uint64_t nAfter, size_t nLimit,
                               CRecordsPage& page) {
  auto itRecord = std::upper_bound(indexed.m_records.begin(), indexed.m_records.end(), nAfter,
                                   [](uint64_t nId, const CIndexedRecord& record) { return nId < record.m_nId; });
  std::string strLine;
  for (; itRecord != indexed.m_records.end(); ++itRecord) {
    strLine.resize(static_cast<size_t>(itRecord->m_nStop - itRecord->m_nStart));
    if (!ReadAt(file, itRecord->m_nStart, strLine.data(), strLine.size())) return false;
    strLine.pop_back();  // its '\n'
    if (!IsJsonObject(strLine)) continue;
    if (page.m_records.size() == nLimit) {
      page.m_bMore = true;
      break;
    }
    page.m_records.push_back(CRecordEntry{itRecord->m_nId, strLine});
  }
  return true;
}

bool CLogRecordReader::HoldsLastLine(const CIndexedFile& indexed, std::ifstream& file) {
  std::string strHead(indexed.m_strLastLineHead.size(), '\0');
  return ReadAt(file, indexed.m_nLastLineStart, strHead.data(), strHead.size()) &&
         strHead == indexed.m_strLastLineHead;
}

void CLogRecordReader::Forget(CIndexedFile& indexed) {
  indexed.m_records.clear();
  indexed.m_nLines = 0;
  indexed.m_nIndexedEnd = 0;
  indexed.m_nLastLineStart = 0;
  indexed.m_strLastLineHead.clear();
}
