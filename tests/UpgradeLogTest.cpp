// The upgrade log as a file that runs share: lines appended by two processes
// at once each arrive whole with ids of their own that increase, ids go on
// from the log's last record (or the rotated file's, or an earlier version's
// line numbers), the log follows its path when it is rotated, and the real
// program refuses to start a run whose log cannot be opened, before anything
// is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/record/LogLineId.h"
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
  CLogWrite write;
  ASSERT_TRUE(log.Write(record, write)) << write.m_strReason;
  EXPECT_EQ(write.m_nId, 2u) << "after the earlier version's line 1";
  EXPECT_EQ(write.m_strNotice, "");
  const std::vector<std::string> lines = Lines(strPath);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"earlier\":true}");
  EXPECT_EQ(lines[1], "{\"id\":2," + FormatUpgradeRecord(record).substr(1));
}

std::string Record(uint64_t nId) { return "{\"id\":" + std::to_string(nId) + ",\"outcome\":\"success\"}\n"; }

uint64_t WriteOne(CUpgradeLog& log, std::string* pstrNotice = nullptr) {
  CLogWrite write;
  EXPECT_TRUE(log.WriteLine("{\"event\":\"station_end\"}", write)) << write.m_strReason;
  if (pstrNotice != nullptr) *pstrNotice = write.m_strNotice;
  return write.m_nId;
}

TEST(UpgradeLog, IdsGoOnFromTheLogsLastRecordOrTheRotatedFilesOrLineNumbers) {
  struct CCase {
    const char* m_pszName;
    const char* m_pszLog;  // nullptr: no file yet
    const char* m_pszRotated;
    uint64_t m_nFirstId;
  } const cases[] = {
      {"a new log", nullptr, nullptr, 1},
      {"an empty log", "", nullptr, 1},
      {"the log's last id", "{\"id\":40}\n{\"id\":41,\"x\":1}\n", "{\"id\":900}\n", 42},
      {"an empty log after a rotation", "", "{\"id\":16}\n{\"id\":17}\n", 18},
      {"no log after a rotation", nullptr, "{\"id\":17}\n", 18},
      {"an earlier version's log: line numbers", "{\"a\":1}\n\n{\"b\":2}\n", nullptr, 4},
      {"lines of both versions", "{\"a\":1}\n{\"id\":2}\n{\"b\":3}\n", nullptr, 4},
      {"a last line that is no record", "{\"id\":9}\nnot json\n[1]\n", nullptr, 10},
      {"a last line cut by a crash", "{\"id\":5}\n{\"id\":6,\"out", nullptr, 6},
      {"a string id is none", "{\"x\":0}\n{\"id\":\"7\"}\n", nullptr, 3},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    CTempFolder folder;
    const std::string strPath = folder.PathOf("station.log");
    if (c.m_pszLog != nullptr) folder.WriteFile("station.log", std::string(c.m_pszLog));
    if (c.m_pszRotated != nullptr) folder.WriteFile("station.log.1", std::string(c.m_pszRotated));
    CUpgradeLog log;
    std::string strReason;
    ASSERT_TRUE(log.Open(strPath, strReason)) << strReason;
    EXPECT_EQ(WriteOne(log), c.m_nFirstId);
    EXPECT_EQ(WriteOne(log), c.m_nFirstId + 1);
    // Every line whole and its own, the one a crash cut included.
    const std::vector<std::string> lines = Lines(strPath);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "{\"id\":" + std::to_string(c.m_nFirstId) + ",\"event\":\"station_end\"}");
    // A new writer, as after a restart, goes on after them.
    CUpgradeLog again;
    ASSERT_TRUE(again.Open(strPath, strReason)) << strReason;
    EXPECT_EQ(WriteOne(again), c.m_nFirstId + 2);
  }
}

TEST(UpgradeLog, FollowsItsPathWhenTheLogIsRotatedAndSaysSoOnce) {
  struct CCase {
    const char* m_pszName;
    bool m_bRename;    // renamed to LOG.1, as a rotation that creates does
    bool m_bCreate;    // a new empty LOG made at once (logrotate's create)
    bool m_bCopy;      // copied to LOG.1, then truncated (copytruncate)
    bool m_bRemove;
    const char* m_pszNotice;  // the start of what is said; "" nothing
  } const cases[] = {
      {"unchanged", false, false, false, false, ""},
      {"renamed", true, false, false, false, "the log LOG was rotated: writing to the new LOG"},
      {"renamed and created", true, true, false, false, "the log LOG was rotated: writing to the new LOG"},
      {"copied and truncated", false, false, true, false, "the log LOG was rotated (truncated): writing on from its start"},
      {"removed", false, false, false, true, "the log LOG was rotated: writing to the new LOG"},
  };
  const mode_t nMask = umask(022);
  umask(nMask);
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    CTempFolder folder;
    const std::string strPath = folder.WriteFile("station.log", Record(1) + Record(2));
    CUpgradeLog log;
    std::string strReason;
    ASSERT_TRUE(log.Open(strPath, strReason)) << strReason;
    ASSERT_EQ(WriteOne(log), 3u);
    const std::string strRotated = strPath + ".1";
    if (c.m_bRename) {
      ASSERT_EQ(rename(strPath.c_str(), strRotated.c_str()), 0);
    }
    if (c.m_bCreate) folder.WriteFile("station.log", std::string());
    if (c.m_bCopy) {
      const std::vector<uint8_t> bytes = ReadWholeFile(strPath);
      folder.WriteFile("station.log.1", bytes);
      ASSERT_EQ(truncate(strPath.c_str(), 0), 0);
    }
    if (c.m_bRemove) {
      ASSERT_EQ(unlink(strPath.c_str()), 0);
    }
    const std::vector<uint8_t> before = folder.Exists("station.log.1") ? ReadWholeFile(strRotated) : std::vector<uint8_t>();

    std::string strNotice;
    EXPECT_EQ(WriteOne(log, &strNotice), 4u);
    std::string strExpected = c.m_pszNotice;
    for (size_t nAt; (nAt = strExpected.find("LOG")) != std::string::npos;) strExpected.replace(nAt, 3, strPath);
    EXPECT_EQ(strNotice, strExpected);
    EXPECT_EQ(WriteOne(log, &strNotice), 5u);
    EXPECT_EQ(strNotice, "") << "said once";
    // The lines after the rotation are in the file at the path, none in the rotated one.
    const std::vector<std::string> lines = Lines(strPath);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[lines.size() - 2])["id"], 4);
    EXPECT_EQ(json::parse(lines.back())["id"], 5);
    if (c.m_bRename || c.m_bCopy) {
      EXPECT_EQ(lines.size(), 2u);
      EXPECT_EQ(ReadWholeFile(strRotated), before);
    }
    struct stat status {};
    ASSERT_EQ(stat(strPath.c_str(), &status), 0);
    if (!c.m_bCreate) {
      EXPECT_EQ(status.st_mode & 07777, 0644u & ~nMask);
    }
  }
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
  uint64_t nLastId = 0;
  for (const std::string& strLine : lines) {
    ASSERT_TRUE(json::accept(strLine)) << strLine.substr(0, 200);
    const json line = json::parse(strLine);
    // One log, one run of ids, whichever process wrote the line.
    ASSERT_EQ(line["id"], ++nLastId);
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
      {"fifo", "it is a FIFO"}};  // a FIFO that nobody reads: never waited on, named for what it is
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
