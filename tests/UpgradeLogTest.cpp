// The upgrade log as a file that runs share: lines appended by two processes
// at once each arrive whole, and the real program refuses to start a run whose
// log cannot be opened, before anything is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/record/UpgradeLog.h"
#include "support/ProcessRunner.h"
#include "support/TempFolder.h"

namespace {

using nlohmann::json;

constexpr int RUN_TIMEOUT_MS = 60000;

std::vector<std::string> Lines(const std::string& strPath) {
  const std::vector<uint8_t> bytes = ReadWholeFile(strPath);
  std::vector<std::string> lines;
  std::istringstream input(std::string(bytes.begin(), bytes.end()));
  for (std::string strLine; std::getline(input, strLine);) lines.push_back(strLine);
  EXPECT_TRUE(bytes.empty() || bytes.back() == '\n') << "the last line is cut";
  return lines;
}

TEST(UpgradeLog, WriteAppendsOneLineAfterWhatIsThere) {
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("run.log", std::string("{\"earlier\":true}\n"));
  CUpgradeLog log;
  std::string strReason;
  ASSERT_TRUE(log.Open(strPath, strReason)) << strReason;
  CUpgradeRecord record = BeginUpgradeRecord();
  record.m_strFirmware = "fw.bin";
  EndUpgradeRecord(record, UPGRADE_SUCCESS, "");
  ASSERT_TRUE(log.Write(record, strReason)) << strReason;
  const std::vector<std::string> lines = Lines(strPath);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  EXPECT_EQ(lines[1], FormatUpgradeRecord(record));
}

TEST(UpgradeLog, TwoProcessesAppendingAtOnceLeaveEveryLineWhole) {
  // Lines of some 5 KB: a line written in pieces, or at a position of its
  // own, would be cut or overwritten by the other process's.
  constexpr int LINES_EACH = 150;
  constexpr int REASON_BYTES = 5000;
  CTempFolder folder;
  const std::string strPath = folder.PathOf("shared.log");
  const std::vector<std::string> tags = {"a", "b"};
  std::vector<std::unique_ptr<CChildProcess>> writers;
  for (const std::string& strTag : tags) {
    CProcessSpec spec;
    spec.m_strBinary = UPGRADE_LOG_WRITER;
    spec.m_arguments = {strPath, strTag, std::to_string(LINES_EACH), std::to_string(REASON_BYTES)};
    writers.push_back(std::make_unique<CChildProcess>());
    std::string strError;
    ASSERT_TRUE(writers.back()->Start(spec, &strError)) << strError;
  }
  for (auto& pWriter : writers) {
    const CProcessResult result = pWriter->Wait(RUN_TIMEOUT_MS);
    EXPECT_EQ(result.m_nExitStatus, 0) << result.Describe();
  }

  std::map<std::string, uint64_t> nextBlocks;
  const std::vector<std::string> lines = Lines(strPath);
  EXPECT_EQ(lines.size(), tags.size() * LINES_EACH);
  for (const std::string& strLine : lines) {
    ASSERT_TRUE(json::accept(strLine)) << strLine.substr(0, 200);
    const json line = json::parse(strLine);
    const std::string strTag = line["firmware"];
    ASSERT_EQ(line["reason"], std::string(REASON_BYTES, strTag[0]));
    // Each process's lines in the order it wrote them.
    EXPECT_EQ(line["blocks"], nextBlocks[strTag]++) << strTag;
  }
  for (const std::string& strTag : tags) EXPECT_EQ(nextBlocks[strTag], static_cast<uint64_t>(LINES_EACH)) << strTag;
}

// The real program with --log.
class UpgradeLogRunTest : public testing::Test {
 protected:
  void SetUp() override {
    m_folder.WriteFile("fw.bin", std::vector<uint8_t>(3000, 0x5A));
    m_folder.WriteFile("System1.bin", std::vector<uint8_t>{1, 2, 3});
    m_folder.WriteFile("System2.bin", std::vector<uint8_t>{4, 5});
    m_folder.MakeFolder("dir");
  }

  // bEnterNeverComes: standard input stays open, so that a wait for Enter
  // would never end; else it is at its end, which the run takes as Enter.
  CProcessResult Run(const std::vector<std::string>& arguments, bool bEnterNeverComes = false) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = arguments;
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {"BRIMLOAD_COM3=" + m_folder.PathOf("no-such-port")};
    spec.m_bCloseStdin = !bEnterNeverComes;
    spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
    return RunProcess(spec);
  }

  CTempFolder m_folder;
};

TEST_F(UpgradeLogRunTest, LogThatCannotBeOpenedEndsTheRunBeforeAnythingIsSent) {
  ASSERT_EQ(mkfifo(m_folder.PathOf("fifo").c_str(), 0600), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing/run.log", "No such file or directory"},
      {"dir", "Is a directory"},
      {"fifo", "No such device or address"}};  // a FIFO that nobody reads: never waited on
  for (const auto& [strLog, strReason] : cases) {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--log", strLog, "fw.bin", "-COM3"},
          std::vector<std::string>{"--log=" + strLog, "fw.bin", "-USB"}}) {
      SCOPED_TRACE(arguments[0] + " " + arguments[1]);
      const CProcessResult result = Run(arguments, true);
      ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
      EXPECT_EQ(result.m_nExitStatus, 1);
      // Not even the run's first line: nothing was opened or sent.
      EXPECT_EQ(result.m_strStdout, "");
      EXPECT_EQ(WithoutLinesStarting(result.m_strStderr, "brimload: package "),
                "brimload: cannot open the log " + strLog + ": " + strReason + "\n");
      EXPECT_EQ(m_folder.PackageNames(), std::vector<std::string>{});
    }
  }
  EXPECT_FALSE(m_folder.Exists("missing"));
}

TEST_F(UpgradeLogRunTest, OpenedLogLeavesTheRunAsItWasKeepsEarlierLinesAndAppendsTheRecord) {
  const std::string strLog = m_folder.WriteFile("run.log", std::string("{\"earlier\":true}\n"));
  const CProcessResult withoutLog = Run({"fw.bin", "-COM3"});
  const CProcessResult withLog = Run({"--log", "run.log", "fw.bin", "-COM3"});
  ASSERT_FALSE(withLog.m_bTimedOut) << withLog.Describe();
  EXPECT_EQ(withLog.m_strStdout, withoutLog.m_strStdout);
  EXPECT_EQ(withLog.m_nExitStatus, withoutLog.m_nExitStatus);
  EXPECT_NE(withLog.m_strStdout.find("Couldn't open Com3 Port."), std::string::npos) << withLog.Describe();
  // The earlier line kept, and the run's record appended after it.
  const std::vector<std::string> lines = Lines(strLog);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  const json record = json::parse(lines[1]);
  EXPECT_EQ(record["outcome"], "open_failed");
  EXPECT_EQ(record["port"]["kind"], "com");
  EXPECT_EQ(record["port"]["com"], 3);
  EXPECT_EQ(record["reason"].get<std::string>().rfind("cannot open serial port ", 0), 0u) << lines[1];
  EXPECT_EQ(m_folder.PackageNames(), std::vector<std::string>{});
}

TEST_F(UpgradeLogRunTest, NewLogTakesMode0644NarrowedByTheUmask) {
  const mode_t nMask = umask(022);
  umask(nMask);
  const CProcessResult result = Run({"--log=new.log", "fw.bin", "-COM3"});
  EXPECT_FALSE(result.m_bTimedOut);
  EXPECT_EQ(result.m_nExitStatus, 1) << result.Describe();
  struct stat status {};
  ASSERT_EQ(stat(m_folder.PathOf("new.log").c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0644u & ~nMask);
}

}  // namespace
