#pragma once

#include <string>
#include <string_view>

#include "app/record/RecentRecords.h"
#include "app/serve/LogRecordReader.h"

// The body of GET /api/records for its query string (the part after '?'):
// after=ID (default 0) and limit=N (default 100, at most 1000; unknown
// parameters ignored). The records come from the log when the station keeps
// one (pLog: LOG.1, then LOG), else from its memory:
//   {"source": "log" | "memory", "records": [{"id": N, <the line's members>}, ...],
//    "next_after": N, "more": bool, "first_id": N, "missed": bool}
// next_after is the last id returned (the after given when none), more
// whether records follow, first_id the oldest id still held (0: none),
// missed whether records after the id asked from are no longer held (rotated
// away, or beyond the memory kept): the records given then start at first_id. nStatus 200; 400 with {"error": ...} naming a
// parameter whose value is not a plain decimal number in range; 500 when the
// log cannot be read.
std::string RecordsResponse(std::string_view strQuery, CLogRecordReader* pLog, const CRecentRecords& memory,
                            int& nStatus);
