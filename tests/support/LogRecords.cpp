#include "support/LogRecords.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "support/TempFolder.h"

namespace {

size_t CountLines(const std::vector<uint8_t>& bytes) {
  size_t nLines = 0;
  for (uint8_t b : bytes) nLines += b == '\n';
  return nLines;
}

}  // namespace

std::vector<nlohmann::json> ReadLogRecords(const std::string& strPath) {
  const std::vector<uint8_t> bytes = ReadWholeFile(strPath);
  EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "the last line is cut";
  std::vector<nlohmann::json> records;
  std::istringstream input(std::string(bytes.begin(), bytes.end()));
  for (std::string strLine; std::getline(input, strLine);) {
    nlohmann::json record = nlohmann::json::parse(strLine, nullptr, false);
    EXPECT_FALSE(record.is_discarded()) << "not JSON: " << strLine;
    records.push_back(std::move(record));
  }
  return records;
}

bool WaitForLogRecords(const std::string& strPath, size_t nCount, int nTimeoutMs) {
  const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  // The log is a file another thread or process appends to: looked at again
  // every few milliseconds, for a bounded time.
  while (CountLines(ReadWholeFile(strPath)) < nCount) {
    if (std::chrono::steady_clock::now() >= tEnd) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}
