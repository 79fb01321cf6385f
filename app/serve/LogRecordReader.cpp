#include "app/serve/LogRecordReader.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

constexpr size_t CHUNK_BYTES = 64 * 1024;

// What keeps the name from being opened as a regular file: the system's
// reason, a folder, a FIFO (whose opening would wait for a writer) or a
// device; empty when it is one, or when the library cannot judge the name
// (it then meets the open itself).
std::string NotRegularReason(const std::string& strPath) {
  std::error_code error;
  std::filesystem::file_status status;
  try {
    status = std::filesystem::status(std::filesystem::path(strPath), error);
  } catch (const std::exception&) {
    return "";
  }
  if (error) return error.message();
  if (std::filesystem::is_directory(status)) return "it is a folder";
  if (!std::filesystem::is_regular_file(status)) return "it is not a regular file";
  return "";
}

bool OpenLog(const std::string& strPath, std::ifstream& file, std::string& strReason) {
  strReason = NotRegularReason(strPath);
  if (!strReason.empty()) return false;
  errno = 0;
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

bool CLogRecordReader::Read(uint64_t nAfter, size_t nLimit, std::vector<CRecordEntry>& records, bool& bMore,
                            std::string& strReason) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  records.clear();
  bMore = false;
  std::ifstream file;
  if (!OpenLog(m_strPath, file, strReason)) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff nEnd = file.tellg();
  if (nEnd < 0) {
    strReason = "its length cannot be read";
    return false;
  }
  Learn(file, static_cast<uint64_t>(nEnd));
  if (Collect(file, nAfter, nLimit, records, bMore)) return true;
  Forget();
  records.clear();
  strReason = "it shrank while being read";
  return false;
}

void CLogRecordReader::Learn(std::ifstream& file, uint64_t nSize) {
  // Appending only ever adds after the last line end: anything else is another file.
  char cLast = '\n';
  if (nSize < m_nIndexedEnd || (m_nIndexedEnd > 0 && (!ReadAt(file, m_nIndexedEnd - 1, &cLast, 1) || cLast != '\n'))) {
    Forget();
  }
  // A last line without its end is left for a later read.
  std::vector<char> chunk(CHUNK_BYTES);
  uint64_t nLineStart = m_nIndexedEnd;
  for (uint64_t nOffset = m_nIndexedEnd; nOffset < nSize;) {
    const size_t nCount = static_cast<size_t>(std::min<uint64_t>(CHUNK_BYTES, nSize - nOffset));
    if (!ReadAt(file, nOffset, chunk.data(), nCount)) break;  // shrunk meanwhile: judged on the next read
    for (size_t i = 0; i < nCount; ++i) {
      if (chunk[i] != '\n') continue;
      m_lineStarts.push_back(nLineStart);
      nLineStart = nOffset + i + 1;
    }
    nOffset += nCount;
  }
  m_nIndexedEnd = nLineStart;
}

bool CLogRecordReader::Collect(std::ifstream& file, uint64_t nAfter, size_t nLimit, std::vector<CRecordEntry>& records,
                               bool& bMore) const {
  const uint64_t nLines = m_lineStarts.size();
  if (nAfter >= nLines) return true;
  // The lines wanted lie one after the other: one seek, then read on.
  file.clear();
  file.seekg(static_cast<std::streamoff>(m_lineStarts[nAfter]));
  std::string strLine;
  for (uint64_t nIndex = nAfter; nIndex < nLines; ++nIndex) {
    const uint64_t nStop = nIndex + 1 < nLines ? m_lineStarts[nIndex + 1] : m_nIndexedEnd;
    strLine.resize(static_cast<size_t>(nStop - m_lineStarts[nIndex]));
    file.read(strLine.data(), static_cast<std::streamsize>(strLine.size()));
    if (file.gcount() != static_cast<std::streamsize>(strLine.size())) return false;
    strLine.pop_back();  // its '\n'
    if (!IsJsonObject(strLine)) continue;
    if (records.size() == nLimit) {
      bMore = true;
      break;
    }
    records.push_back(CRecordEntry{nIndex + 1, strLine});
  }
  return true;
}

void CLogRecordReader::Forget() {
  m_lineStarts.clear();
  m_nIndexedEnd = 0;
}
