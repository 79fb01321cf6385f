#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// The upgrade log's upgrade records, each line parsed as JSON; a station's
// own lines (with an "event") are left out. A line that is not valid JSON, or
// a last line without its line end, fails the test that reads it.
std::vector<nlohmann::json> ReadLogRecords(const std::string& strPath);
// The station's own lines: its start and end.
std::vector<nlohmann::json> ReadSessionRecords(const std::string& strPath);

// Waits until the log holds at least nCount upgrade records, at most
// nTimeoutMs; true when it does. For runs that go on while the test watches
// their log.
bool WaitForLogRecords(const std::string& strPath, size_t nCount, int nTimeoutMs);
