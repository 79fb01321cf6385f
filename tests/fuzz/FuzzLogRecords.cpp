// The upgrade log's records as the station's page hands them out
// (/api/records over CLogRecordReader, and over the station's memory):
// logs of the fuzzer's lines (records with ids, an older version's lines
// without, ids that go back, lines cut, huge lines across the reader's
// pieces, NUL bytes, text that is no JSON), a LOG.1 beside, appended to,
// rotated and truncated between reads, paged with any after= and limit=
// and read with any query string.
//
// Properties: every answer is JSON; its ids increase and exceed after=; no
// page holds more than its limit; paging on from next_after while more
// gives every record once, in order, and exactly the records the files hold
// (their whole lines that are JSON objects, LOG.1's first, by the lines'
// ids, none going back); memory's pages keep the same rules.

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/record/LogLineId.h"
#include "app/record/RecentRecords.h"
#include "app/serve/LogRecordReader.h"
#include "app/serve/RecordsApi.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A log's bytes from the fuzzer's pieces.
std::string ReadLog(CFuzzInput& input) {
  std::string str;
  const size_t nPieces = input.Choice(12);
  for (size_t i = 0; i < nPieces; ++i) {
    const uint8_t nKind = input.Byte();
    switch (nKind % 8) {
      case 0: str += "{\"id\":" + std::to_string(input.Le16()) + ",\"outcome\":\"success\"}\n"; break;
      case 1: str += "{\"id\":" + std::to_string(input.Le32()) + ",\"event\":\"station_start\"}\n"; break;
      case 2: str += "{\"start\":\"2020-01-01T00:00:00+00:00\",\"outcome\":\"failed\"}\n"; break;  // no id
      case 3: {
        // A line across the reader's 64 KiB pieces.
        const size_t nLength = 1024u * (1 + input.Byte() % 130);
        str += "{\"id\":" + std::to_string(input.Le16()) + ",\"reason\":\"" + std::string(nLength, 'x') + "\"}\n";
        break;
      }
      case 4: str += std::string(1 + input.Byte() % 8, '\0'); break;
      case 5: str += '\n'; break;
      default: str += input.Text(); break;  // anything, cut lines included
    }
  }
  return str;
}

void WriteFile(const fs::path& path, const std::string& str, bool bAppend) {
  std::ofstream file(path, std::ios::binary | (bAppend ? std::ios::app : std::ios::trunc));
  file.write(str.data(), static_cast<std::streamsize>(str.size()));
}

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

struct CExpected {
  uint64_t m_nId;
  std::string m_strLine;
};

bool IsJsonObjectLine(const std::string& strLine) {
  const size_t nFirst = strLine.find_first_not_of(" \t\r");
  return nFirst != std::string::npos && strLine[nFirst] == '{' && json::accept(strLine);
}

// The records a file holds: its whole lines with an id above those before,
// those that are JSON objects.
void FileRecords(const std::string& strBytes, uint64_t nAbove, std::vector<CExpected>& records) {
  uint64_t nLast = 0;
  bool bAny = false;
  uint64_t nLine = 0;
  for (size_t nStart = 0;;) {
    const size_t nEnd = strBytes.find('\n', nStart);
    if (nEnd == std::string::npos) break;
    const std::string strLine = strBytes.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    uint64_t nId = 0;
    if (!LogLineId(strLine, ++nLine, nId)) continue;
    if (bAny && nId <= nLast) continue;
    bAny = true;
    nLast = nId;
    if (nId > nAbove && IsJsonObjectLine(strLine)) records.push_back({nId, strLine});
  }
}

std::vector<CExpected> LogRecords(const fs::path& log) {
  std::vector<CExpected> records;
  const fs::path rotated = log.string() + ".1";
  std::error_code error;
  if (fs::exists(rotated, error)) FileRecords(ReadFile(rotated), 0, records);
  // The log's records are those after LOG.1's (of any line that has an id).
  uint64_t nAbove = 0;
  if (fs::exists(rotated, error)) {
    std::vector<CExpected> all;
    const std::string strRotated = ReadFile(rotated);
    uint64_t nLast = 0;
    bool bAny = false;
    uint64_t nLine = 0;
    for (size_t nStart = 0;;) {
      const size_t nEnd = strRotated.find('\n', nStart);
      if (nEnd == std::string::npos) break;
      uint64_t nId = 0;
      if (LogLineId(strRotated.substr(nStart, nEnd - nStart), ++nLine, nId) && (!bAny || nId > nLast)) {
        bAny = true;
        nLast = nId;
      }
      nStart = nEnd + 1;
    }
    nAbove = nLast;
  }
  FileRecords(ReadFile(log), nAbove, records);
  return records;
}

json StrictJson(const std::string& strBody) {
  try {
    return json::parse(strBody);
  } catch (const json::exception& error) {
    FuzzCheckFailed("an answer is JSON", __FILE__, __LINE__, std::string(error.what()) + ": " + strBody.substr(0, 300));
  }
}

// One page's own rules; its records' ids into ids. bAfterKnown: nAfter is the
// page's after= (else ids need only increase).
void CheckPage(const json& body, uint64_t nAfter, uint64_t nLimit, std::vector<uint64_t>& ids, std::vector<json>& lines,
               bool bAfterKnown = true) {
  FUZZ_CHECK(body.is_object() && body.contains("records") && body["records"].is_array());
  const json& records = body["records"];
  FUZZ_CHECK(records.size() <= std::min<uint64_t>(nLimit, 1000));
  uint64_t nLast = nAfter;
  for (const json& record : records) {
    FUZZ_CHECK(record.is_object() && record.begin().key() == "id" && record["id"].is_number_unsigned());
    const uint64_t nId = record["id"].get<uint64_t>();
    FUZZ_CHECK_MSG(nId > nLast, "ids do not increase: " + std::to_string(nId) + " after " + std::to_string(nLast));
    nLast = nId;
    ids.push_back(nId);
    lines.push_back(record);
  }
  FUZZ_CHECK(!bAfterKnown || body["next_after"] == nLast);
  if (!records.empty()) FUZZ_CHECK(body["next_after"] == nLast);
  FUZZ_CHECK(body["more"].is_boolean() && body["missed"].is_boolean() && body["first_id"].is_number_unsigned());
}

// Pages from nAfter on until no more follow: every record once, in order.
void PageThrough(CLogRecordReader* pLog, const CRecentRecords& memory, uint64_t nAfter, uint64_t nLimit,
                 std::vector<uint64_t>& ids, std::vector<json>& lines, size_t nPagesMax) {
  for (size_t nPage = 0;; ++nPage) {
    FUZZ_CHECK_MSG(nPage <= nPagesMax, "paging does not end");
    int nStatus = 0;
    const std::string strBody = RecordsResponse("after=" + std::to_string(nAfter) + "&limit=" + std::to_string(nLimit),
                                                pLog, memory, nStatus);
    const json body = StrictJson(strBody);
    FUZZ_CHECK_MSG(nStatus == 200, strBody);
    const size_t nBefore = ids.size();
    CheckPage(body, nAfter, nLimit, ids, lines);
    for (size_t i = nBefore; i < ids.size(); ++i) FUZZ_CHECK(i == 0 || ids[i] > ids[i - 1]);
    if (!body["more"].get<bool>()) return;
    FUZZ_CHECK(ids.size() > nBefore);
    nAfter = body["next_after"].get<uint64_t>();
  }
}

void CheckAgainstFiles(CLogRecordReader& reader, const fs::path& log, uint64_t nAfter, uint64_t nLimit) {
  const std::vector<CExpected> all = LogRecords(log);
  std::vector<CExpected> expected;
  for (const CExpected& record : all)
    if (record.m_nId > nAfter) expected.push_back(record);
  CRecentRecords none;
  std::vector<uint64_t> ids;
  std::vector<json> lines;
  PageThrough(&reader, none, nAfter, nLimit, ids, lines, expected.size() + 2);
  FUZZ_CHECK_MSG(ids.size() == expected.size(),
                 std::to_string(ids.size()) + " records served, " + std::to_string(expected.size()) + " held");
  for (size_t i = 0; i < ids.size(); ++i) {
    FUZZ_CHECK(ids[i] == expected[i].m_nId);
    json line = json::parse(expected[i].m_strLine);
    json served = lines[i];
    served.erase("id");
    line.erase("id");
    FUZZ_CHECK(served == line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  static CScratchFolder scratch("log-records");
  scratch.Empty();
  CFuzzInput input(pData, nSize);
  const fs::path log = scratch.Path() / "station.log";
  const fs::path rotated = scratch.Path() / "station.log.1";
  if (input.Bool()) WriteFile(rotated, ReadLog(input), false);
  WriteFile(log, ReadLog(input), false);
  CLogRecordReader reader(log.string());
  const size_t nSteps = 1 + input.Choice(4);
  for (size_t nStep = 0; nStep < nSteps; ++nStep) {
    const uint64_t nLimit = 1 + input.Choice(12);
    const uint64_t nAfter = input.Bool() ? input.Le16() % 70000 : 0;
    CheckAgainstFiles(reader, log, 0, nLimit);
    CheckAgainstFiles(reader, log, nAfter, 1 + input.Choice(3));
    // Any query string.
    {
      CRecentRecords none;
      int nStatus = 0;
      const std::string strQuery = input.Text();
      const json body = StrictJson(RecordsResponse(strQuery, &reader, none, nStatus));
      FUZZ_CHECK(nStatus == 200 || nStatus == 400);
      if (nStatus == 200) {
        std::vector<uint64_t> ids;
        std::vector<json> lines;
        CheckPage(body, 0, 1000, ids, lines, false);
      } else {
        FUZZ_CHECK(body.is_object() && body["error"].is_string());
      }
    }
    // Then the log changes.
    switch (input.Byte() % 4) {
      case 0: WriteFile(log, ReadLog(input), true); break;
      case 1: {
        std::error_code error;
        fs::rename(log, rotated, error);
        WriteFile(log, ReadLog(input), false);
        break;
      }
      case 2: WriteFile(log, ReadLog(input), false); break;  // truncated and written again
      default: break;
    }
  }

  // The station's memory of the same records, with room for few.
  CRecentRecords memory(1 + input.Choice(8));
  for (const CExpected& record : LogRecords(log)) memory.Add(record.m_strLine, input.Bool() ? record.m_nId : 0);
  std::vector<uint64_t> ids;
  std::vector<json> lines;
  PageThrough(nullptr, memory, input.Bool() ? input.Byte() : 0, 1 + input.Choice(4), ids, lines, 100000);
  return 0;
}
