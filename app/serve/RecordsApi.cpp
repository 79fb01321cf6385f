#include "app/serve/RecordsApi.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <vector>

namespace {

using nlohmann::ordered_json;

constexpr uint64_t DEFAULT_LIMIT = 100;
constexpr uint64_t MAX_LIMIT = 1000;

struct CRecordsQuery {
  uint64_t m_nAfter = 0;
  uint64_t m_nLimit = DEFAULT_LIMIT;
};

// Digits only: no sign, no space, no percent escape. False when empty, not
// digits or past 64 bits.
bool ParseDecimal(std::string_view strValue, uint64_t& nValue, bool& bOverflow) {
  bOverflow = false;
  if (strValue.empty()) return false;
  nValue = 0;
  for (const char c : strValue) {
    if (c < '0' || c > '9') return false;
    const uint64_t nDigit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, as unsigned arithmetic would wrap silently. At
    // 1844674407370955161 a further 5 still fits and gives the largest 64-bit value; a further 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (nValue > (UINT64_MAX - nDigit) / 10) {
      bOverflow = true;
      return false;
    }
    nValue = nValue * 10 + nDigit;
  }
  return true;
}

// Sets one parameter; false with the error when its value is not acceptable.
bool SetParameter(std::string_view strName, std::string_view strValue, CRecordsQuery& query, std::string& strError) {
  uint64_t* pTarget = strName == "after" ? &query.m_nAfter : strName == "limit" ? &query.m_nLimit : nullptr;
  if (pTarget == nullptr) return true;
  bool bOverflow = false;
  if (!ParseDecimal(strValue, *pTarget, bOverflow)) {
    strError = strName;
    strError += bOverflow ? " is out of range" : " must be a decimal number";
    return false;
  }
  if (pTarget == &query.m_nLimit && query.m_nLimit == 0) {
    // An empty page that never moves on would keep a reader asking forever.
    strError = "limit must be at least 1";
    return false;
  }
  // Too large a limit is lowered, not refused: limit=5000 gives pages of 1000. This also keeps the
  // nLimit + 1 of the memory path from overflowing.
  if (pTarget == &query.m_nLimit && query.m_nLimit > MAX_LIMIT) query.m_nLimit = MAX_LIMIT;
  return true;
}

// Goes through the pairs from left to right, so the last of a repeated parameter wins. Empty
// pairs, as in "a=1&&b=2", have an empty name and are ignored; "after" without '=' has an empty
// value and is an error.
bool ParseQuery(std::string_view strQuery, CRecordsQuery& query, std::string& strError) {
  while (!strQuery.empty()) {
    const size_t nAmpersand = strQuery.find('&');
    const std::string_view strPair = strQuery.substr(0, nAmpersand);
    strQuery = nAmpersand == std::string_view::npos ? std::string_view() : strQuery.substr(nAmpersand + 1);
    const size_t nEquals = strPair.find('=');
    const std::string_view strName = strPair.substr(0, nEquals);
    const std::string_view strValue = nEquals == std::string_view::npos ? std::string_view() : strPair.substr(nEquals + 1);
    if (!SetParameter(strName, strValue, query, strError)) return false;
  }
  return true;
}

// Bytes that are not UTF-8, possible in a path or a system message, are replaced; by default dump
// would throw on them.
std::string Dump(const ordered_json& body) { return body.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

std::string ErrorBody(const std::string& strError) { return Dump(ordered_json{{"error", strError}}); }

// The line's own object with its id first; a line that is not one is left out.
void AddRecord(const CRecordEntry& entry, ordered_json& records) {
  // With exceptions off, a line that does not parse becomes a discarded value, which is no object
  // either.
  ordered_json line = ordered_json::parse(entry.m_strLine, nullptr, false);
  if (!line.is_object()) return;
  ordered_json record;
  record["id"] = entry.m_nId;
  for (auto& [strKey, value] : line.items()) {
    // An "id" in the line itself is dropped, or it would overwrite the one readers page by.
    if (strKey != "id") record[strKey] = std::move(value);
  }
  records.push_back(std::move(record));
}

}  // namespace

std::string RecordsResponse(std::string_view strQuery, CLogRecordReader* pLog, const CRecentRecords& memory,
                            int& nStatus) {
  CRecordsQuery query;
  std::string strError;
  if (!ParseQuery(strQuery, query, strError)) {
    nStatus = 400;
    return ErrorBody(strError);
  }
  const size_t nLimit = static_cast<size_t>(query.m_nLimit);
  CRecordsPage page;
  if (pLog != nullptr) {
    std::string strReason;
    if (!pLog->Read(query.m_nAfter, nLimit, page, strReason)) {
      nStatus = 500;
      strError = "cannot read the log ";
      strError += pLog->Path();
      strError += ": ";
      strError += strReason;
      return ErrorBody(strError);
    }
  } else {
    // One more than asked, in the same look: whether any follow.
    page.m_records = memory.After(query.m_nAfter, nLimit + 1, &page.m_nFirstId);
    page.m_bMore = page.m_records.size() > nLimit;
    if (page.m_bMore) page.m_records.pop_back();
    page.m_bMissed = page.m_nFirstId > 0 && query.m_nAfter < page.m_nFirstId - 1;
  }

  ordered_json body;
  body["source"] = pLog != nullptr ? "log" : "memory";
  body["records"] = ordered_json::array();
  for (const CRecordEntry& entry : page.m_records) AddRecord(entry, body["records"]);
  body["next_after"] = page.m_records.empty() ? query.m_nAfter : page.m_records.back().m_nId;
  body["more"] = page.m_bMore;
  body["first_id"] = page.m_nFirstId;
  body["missed"] = page.m_bMissed;
  nStatus = 200;
  return Dump(body);
}
