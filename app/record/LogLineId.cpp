#include "app/record/LogLineId.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace {

constexpr std::string_view LOG_ID_START = "{\"id\":";
constexpr size_t LOG_END_FIRST_BYTES = 4096;
constexpr size_t LOG_COUNT_CHUNK = 64 * 1024;

// The writer's own form, read without parsing the line: {"id":DIGITS, or }.
bool OwnFormId(std::string_view strLine, uint64_t& nId) {
  if (strLine.substr(0, LOG_ID_START.size()) != LOG_ID_START) return false;
  size_t nAt = LOG_ID_START.size();
  uint64_t nValue = 0;
  const size_t nDigitsFrom = nAt;
  for (; nAt < strLine.size() && strLine[nAt] >= '0' && strLine[nAt] <= '9'; ++nAt) {
    const uint64_t nDigit = static_cast<uint64_t>(strLine[nAt] - '0');
    if (nValue > (UINT64_MAX - nDigit) / 10) return false;
    nValue = nValue * 10 + nDigit;
  }
  if (nAt == nDigitsFrom || nAt == strLine.size() || (strLine[nAt] != ',' && strLine[nAt] != '}')) return false;
  nId = nValue;
  return true;
}

// The number of line ends in the file's first nEnd bytes.
bool CountLineEnds(uint64_t nEnd, const FnLogReadAt& fnReadAt, uint64_t& nCount) {
  std::vector<char> chunk(LOG_COUNT_CHUNK);
  nCount = 0;
  for (uint64_t nOffset = 0; nOffset < nEnd;) {
    const size_t nBytes = static_cast<size_t>(std::min<uint64_t>(chunk.size(), nEnd - nOffset));
    if (!fnReadAt(nOffset, chunk.data(), nBytes)) return false;
    nCount += static_cast<uint64_t>(std::count(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(nBytes), '\n'));
    nOffset += nBytes;
  }
  return true;
}

}  // namespace

std::string WithLogId(uint64_t nId, const std::string& strLine) {
  std::string strWith = "{\"id\":" + std::to_string(nId);
  const size_t nOpen = strLine.find('{');
  if (nOpen == std::string::npos) return strWith + "}";
  const std::string_view strRest = std::string_view(strLine).substr(nOpen + 1);
  const size_t nFirst = strRest.find_first_not_of(" \t");
  if (nFirst != std::string_view::npos && strRest[nFirst] != '}') strWith += ',';
  strWith += strRest;
  return strWith;
}

bool LogLineId(std::string_view strLine, uint64_t nLineNumber, uint64_t& nId, bool* pbOwn) {
  if (pbOwn != nullptr) *pbOwn = true;
  if (OwnFormId(strLine, nId)) return true;
  // An earlier version's line has no "id" anywhere: taken by its braces, so
  // that a long old log is learnt without parsing each line (whether it is
  // whole JSON is checked when it is handed out).
  const size_t nFirst = strLine.find_first_not_of(" \t\r");
  const size_t nLast = strLine.find_last_not_of(" \t\r");
  if (nFirst == std::string_view::npos || strLine[nFirst] != '{') return false;
  if (strLine[nLast] == '}' && strLine.find("\"id\"") == std::string_view::npos) {
    if (pbOwn != nullptr) *pbOwn = false;
    nId = nLineNumber;
    return true;
  }
  const nlohmann::json line = nlohmann::json::parse(strLine.begin(), strLine.end(), nullptr, false);
  if (!line.is_object()) return false;
  const auto id = line.find("id");
  if (id != line.end() && id->is_number_unsigned()) {
    nId = id->get<uint64_t>();
    return true;
  }
  if (pbOwn != nullptr) *pbOwn = false;
  nId = nLineNumber;
  return true;
}

bool ReadLogEnd(uint64_t nSize, const FnLogReadAt& fnReadAt, CLogEnd& end) {
  end = CLogEnd();
  if (nSize == 0) return true;
  char cLast = '\n';
  if (!fnReadAt(nSize - 1, &cLast, 1)) return false;
  end.m_bEndsLine = cLast == '\n';
  // The tail read grows until it holds the last record or the whole file.
  for (size_t nWant = LOG_END_FIRST_BYTES;; nWant *= 4) {
    const uint64_t nFrom = nSize > nWant ? nSize - nWant : 0;
    std::string strTail(static_cast<size_t>(nSize - nFrom), '\0');
    if (!fnReadAt(nFrom, strTail.data(), strTail.size())) return false;
    // Whole lines only, from the last back; the first may be cut by the read.
    size_t nStop = strTail.rfind('\n');
    while (nStop != std::string::npos) {
      const size_t nBefore = nStop == 0 ? std::string::npos : strTail.rfind('\n', nStop - 1);
      if (nBefore == std::string::npos && nFrom > 0) break;  // reaches before the read: read more
      const size_t nStart = nBefore == std::string::npos ? 0 : nBefore + 1;
      const std::string_view strLine = std::string_view(strTail).substr(nStart, nStop - nStart);
      uint64_t nId = 0;
      bool bOwn = true;
      if (LogLineId(strLine, 0, nId, &bOwn)) {
        if (bOwn) {
          end.m_nLastId = nId;
          return true;
        }
        uint64_t nLinesBefore = 0;
        if (!CountLineEnds(nFrom + nStart, fnReadAt, nLinesBefore)) return false;
        end.m_nLastId = nLinesBefore + 1;
        return true;
      }
      if (nBefore == std::string::npos) return true;  // the file's first line: no record at all
      nStop = nBefore;
    }
    if (nFrom == 0) return true;
  }
}

bool ReadLogEndAt(const std::string& strPath, CLogEnd& end) {
  end = CLogEnd();
  // Only a regular file is opened: a FIFO's open would wait for a writer.
  std::error_code error;
  if (!std::filesystem::is_regular_file(std::filesystem::path(strPath), error)) return true;
  std::ifstream file(strPath, std::ios::in | std::ios::binary);
  if (!file.is_open()) return true;
  file.seekg(0, std::ios::end);
  const std::streamoff nSize = file.tellg();
  if (nSize < 0) return false;
  return ReadLogEnd(static_cast<uint64_t>(nSize), [&file](uint64_t nOffset, char* pBuffer, size_t nCount) {
    file.clear();
    file.seekg(static_cast<std::streamoff>(nOffset));
    file.read(pBuffer, static_cast<std::streamsize>(nCount));
    return file.gcount() == static_cast<std::streamsize>(nCount);
  }, end);
}
