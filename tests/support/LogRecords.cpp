#include "support/LogRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/TempFolder.h"

namespace {

// Every whole line of the log, parsed; bSession: the station's own lines, else the upgrade records.
std::vector<nlohmann::json> ReadLines(const std::string& strPath, bool bSession, bool bExpectWhole) {
  const std::vector<uint8_t> bytes = ReadWholeFile(strPath);
  if (bExpectWhole) {
    EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "the last line is cut";
  }
  std::vector<nlohmann::json> records;
  std::istringstream input(std::string(bytes.begin(), bytes.end()));
  for (std::string strLine; std::getline(input, strLine);) {
    if (!bExpectWhole && input.eof()) break;  // still being written
    nlohmann::json record = nlohmann::json::parse(strLine, nullptr, false);
    if (bExpectWhole) {
      EXPECT_FALSE(record.is_discarded()) << "not JSON: " << strLine;
    }
    if (record.is_object() && record.contains("event") != bSession) continue;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace

std::vector<nlohmann::json> ReadLogRecords(const std::string& strPath) { return ReadLines(strPath, false, true); }

std::vector<nlohmann::json> ReadSessionRecords(const std::string& strPath) { return ReadLines(strPath, true, true); }

bool WaitForLogRecords(const std::string& strPath, size_t nCount, int nTimeoutMs) {
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  // The log is a file another thread or process appends to: looked at again
  // every few milliseconds, for a bounded time.
  while (ReadLines(strPath, false, false).size() < nCount) {
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
