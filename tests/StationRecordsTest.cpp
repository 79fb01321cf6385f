// The station's records for a plant's system that pulls them page by page:
// from the upgrade log (ids are the lines' own, or an earlier version's line
// numbers, learnt as the file grows, whole lines only; the file rotated
// before it, LOG.1, first) or from memory (the last ones kept), and the
// answer to GET /api/records with its query checked. A reader that pages on
// from each answer's next_after gets every record once, in order, across the
// log's rotations, and is told when records it has not seen are gone.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/record/RecentRecords.h"
#include "app/record/UpgradeLog.h"
#include "app/serve/LogRecordReader.h"
#include "app/serve/RecordsApi.h"
#include "platform/AppendFile.h"
#include "support/TempFolder.h"

namespace {

using nlohmann::ordered_json;

// Gives the object without a line end, so Line("seq", 5) is {"seq":5}. Callers that write it to a
// file add the "\n" themselves, while the memory takes it as it is.
std::string Line(const char* pszMember, uint64_t nValue) {
  return ordered_json{{pszMember, nValue}}.dump();
}

// A failed ASSERT here leaves this helper only; the calling test goes on and is marked as failed.
void Append(CAppendFile& file, const std::string& strText) {
  std::string strReason;
  ASSERT_TRUE(file.Append(strText.data(), strText.size(), strReason)) << strReason;
}

// The ids and lines a read returns, as one comparable list.
struct CRead {
  bool m_bRead = false;
  std::vector<CRecordEntry> m_records;
  bool m_bMore = false;
  uint64_t m_nFirstId = 0;
  bool m_bMissed = false;
};

CRead ReadLog(CLogRecordReader& log, uint64_t nAfter, size_t nLimit) {
  CRead read;
  std::string strReason;
  CRecordsPage page;
  read.m_bRead = log.Read(nAfter, nLimit, page, strReason);
  EXPECT_TRUE(read.m_bRead) << strReason;
  read.m_records = page.m_records;
  read.m_bMore = page.m_bMore;
  read.m_nFirstId = page.m_nFirstId;
  read.m_bMissed = page.m_bMissed;
  return read;
}

std::vector<uint64_t> Ids(const std::vector<CRecordEntry>& records) {
  std::vector<uint64_t> ids;
  for (const CRecordEntry& record : records) ids.push_back(record.m_nId);
  return ids;
}

// A null pLog makes the answer come from memory. The parse is told not to throw: a body that is
// not JSON becomes a discarded value, which fails the is_object check and gets printed.
ordered_json Response(std::string_view strQuery, CLogRecordReader* pLog, const CRecentRecords& memory, int& nStatus) {
  const std::string strBody = RecordsResponse(strQuery, pLog, memory, nStatus);
  ordered_json body = ordered_json::parse(strBody, nullptr, false);
  EXPECT_TRUE(body.is_object()) << strBody;
  return body;
}

TEST(StationRecords, PagingWhileAStationAppendsGetsEveryRecordOnceInOrder) {
  // The writer appends whole lines, every fifth in two writes, so that pages
  // also meet a line half written; station lines ("event") are records too.
  constexpr uint64_t RECORDS = 600;
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("upgrades.log", std::string());
  CAppendFile writer;
  std::string strReason;
  ASSERT_TRUE(writer.Open(strPath, strReason)) << strReason;
  std::atomic<bool> bWritten{false};
  // Joined however the test ends.
  std::jthread appender([&] {
    for (uint64_t nSeq = 0; nSeq < RECORDS; ++nSeq) {
      const std::string strLine = Line(nSeq % 50 == 0 ? "event" : "seq", nSeq) + "\n";
      if (nSeq % 5 == 0) {
        Append(writer, strLine.substr(0, 4));
        std::this_thread::yield();
        Append(writer, strLine.substr(4));
      } else {
        Append(writer, strLine);
      }
    }
    bWritten.store(true);
  });

  CLogRecordReader log(strPath);
  CRecentRecords unused;
  std::vector<uint64_t> seen;
  uint64_t nAfter = 0;
  for (bool bLast = false; !bLast;) {
    bLast = bWritten.load();  // a page read after the last write ends the paging
    int nStatus = 0;
    const ordered_json body = Response("limit=7&after=" + std::to_string(nAfter), &log, unused, nStatus);
    ASSERT_EQ(nStatus, 200) << body.dump();
    ASSERT_EQ(body["source"], "log");
    for (const ordered_json& record : body["records"]) {
      const uint64_t nSeq = record.contains("seq") ? record["seq"].get<uint64_t>() : record["event"].get<uint64_t>();
      ASSERT_EQ(record["id"], nSeq + 1) << "an earlier version's lines: ids are line numbers";
      seen.push_back(nSeq);
    }
    ASSERT_LE(body["records"].size(), 7u);
    nAfter = body["next_after"].get<uint64_t>();
    if (body["more"]) bLast = false;
  }
  appender.join();
  ASSERT_EQ(seen.size(), RECORDS);
  for (uint64_t nSeq = 0; nSeq < RECORDS; ++nSeq) ASSERT_EQ(seen[nSeq], nSeq);
}

TEST(StationRecords, ALineStillBeingWrittenIsNoRecordUntilItEnds) {
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("upgrades.log", Line("seq", 0) + "\n{\"seq\":");
  CLogRecordReader log(strPath);
  CRead read = ReadLog(log, 0, 10);
  EXPECT_EQ(Ids(read.m_records), std::vector<uint64_t>{1});
  EXPECT_FALSE(read.m_bMore);

  CAppendFile writer;
  std::string strReason;
  ASSERT_TRUE(writer.Open(strPath, strReason)) << strReason;
  // The second line now reads {"seq":1}, a complete object, but it still counts as unfinished
  // because only the line end makes it a record.
  Append(writer, "1}");
  EXPECT_TRUE(ReadLog(log, 1, 10).m_records.empty()) << "still no line end";
  Append(writer, "\n");
  // The record has to hold the line from its start, including the part that was already in the
  // file when the earlier reads passed over it.
  read = ReadLog(log, 1, 10);
  ASSERT_EQ(read.m_records.size(), 1u);
  EXPECT_EQ(read.m_records[0].m_nId, 2u);
  EXPECT_EQ(read.m_records[0].m_strLine, "{\"seq\":1}");
}

TEST(StationRecords, LinesThatAreNoJsonObjectKeepTheirNumberButAreNotRecords) {
  CTempFolder folder;
  const std::string strPath = folder.WriteFile(
      "upgrades.log", "{\"a\":1}\n\nnot json\n[1,2]\n\"text\"\n{\"b\":\n  {\"c\":3}  \n{\"d\":4}\n{\"e\"\n\n");
  CLogRecordReader log(strPath);
  // more tells whether a record follows, not whether a line does.
  struct CCase {
    uint64_t m_nAfter;
    size_t m_nLimit;
    std::vector<uint64_t> m_ids;
    bool m_bMore;
  } const cases[] = {
      {0, 100, {1, 7, 8}, false}, {0, 1, {1}, true},  {1, 1, {7}, true},
      {7, 1, {8}, false},         {8, 100, {}, false}, {2, 100, {7, 8}, false},
      {0, 0, {}, true},           {50, 10, {}, false},
  };
  // One reader serves all the cases, and their starting points jump back and forth, so a read must
  // not depend on where the one before it stopped.
  for (const CCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.m_nAfter << " limit " << c.m_nLimit);
    const CRead read = ReadLog(log, c.m_nAfter, c.m_nLimit);
    EXPECT_EQ(Ids(read.m_records), c.m_ids);
    EXPECT_EQ(read.m_bMore, c.m_bMore);
  }
  // The blanks around the object belong to the line and are returned with it.
  EXPECT_EQ(ReadLog(log, 6, 1).m_records.at(0).m_strLine, "  {\"c\":3}  ");
}

TEST(StationRecords, ALogTruncatedOrReplacedIsLearntAgainFromItsStart) {
  // Old lines are 8 bytes; the longer replacement's 9-byte lines end
  // elsewhere, so the old line starts would cut them wrong.
  const std::string strOld = "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n";
  struct CCase {
    const char* m_pszName;
    std::string m_strNew;
    // True when the new text is written as another file and moved over the log's path; false when
    // it is written to the log's path itself.
    bool m_bRename;
    std::vector<std::string> m_lines;
  } const cases[] = {
      {"truncated", "{\"n\":4}\n", false, {"{\"n\":4}"}},
      {"emptied", "", false, {}},
      {"replaced by a longer file", "{\"n\":10}\n{\"n\":11}\n{\"n\":12}\n{\"n\":13}\n", true,
       {"{\"n\":10}", "{\"n\":11}", "{\"n\":12}", "{\"n\":13}"}},
      {"replaced by a shorter file", "{\"n\":5}\n", true, {"{\"n\":5}"}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    CTempFolder folder;
    const std::string strPath = folder.WriteFile("upgrades.log", strOld);
    CLogRecordReader log(strPath);
    // This first read makes the reader learn the three old lines. Without it there would be
    // nothing outdated to throw away later.
    ASSERT_EQ(ReadLog(log, 0, 10).m_records.size(), 3u);
    if (c.m_bRename) {
      std::filesystem::rename(folder.WriteFile("new.log", c.m_strNew), strPath);
    } else {
      folder.WriteFile("upgrades.log", c.m_strNew);
    }
    const CRead read = ReadLog(log, 0, 10);
    std::vector<std::string> lines;
    for (const CRecordEntry& record : read.m_records) lines.push_back(record.m_strLine);
    EXPECT_EQ(lines, c.m_lines);
    // Numbering starts at 1 again for the new content instead of going on from the old 3.
    for (size_t i = 0; i < read.m_records.size(); ++i) EXPECT_EQ(read.m_records[i].m_nId, i + 1);
  }
}

std::string IdLines(uint64_t nFirst, uint64_t nLast) {
  std::string strLines;
  for (uint64_t nId = nFirst; nId <= nLast; ++nId) strLines += "{\"id\":" + std::to_string(nId) + ",\"n\":0}\n";
  return strLines;
}

// The bytes this process has read so far, by Linux's count; none elsewhere.
std::optional<uint64_t> BytesReadSoFar() {
#ifndef _WIN32
  std::ifstream io("/proc/self/io");
  std::string strName;
  uint64_t nValue = 0;
  while (io >> strName >> nValue)
    if (strName == "rchar:") return nValue;
#endif
  return std::nullopt;
}

// A record whose line a writer left half written (cut between its two
// writes: in its object, just after its id, just before its line end) is no
// record yet; once the rest is there it is one, once, whole, with its id, a
// follower paging on by after= meanwhile misses nothing, and the lines learnt
// before it are not read again.
TEST(StationRecords, ARecordHalfWrittenIsReadOnceItIsWhole) {
  constexpr uint64_t BEFORE = 5000;
  const std::string strRecord = "{\"id\":" + std::to_string(BEFORE + 1) + ",\"outcome\":\"success\",\"reason\":\"\"}";
  const std::string strLinesBefore = IdLines(1, BEFORE);
  for (const size_t nCut : {size_t{1}, strRecord.find(',') + 1, strRecord.size()}) {
    SCOPED_TRACE(testing::Message() << "cut after " << strRecord.substr(0, nCut));
    CTempFolder folder;
    const std::string strPath = folder.WriteFile("station.log", strLinesBefore);
    CAppendFile writer;
    std::string strReason;
    ASSERT_TRUE(writer.Open(strPath, strReason)) << strReason;
    CLogRecordReader log(strPath);
    std::vector<std::string> seen;
    uint64_t nAfter = 0;
    auto Follow = [&] {
      for (bool bMore = true; bMore;) {
        int nStatus = 0;
        const ordered_json body =
            Response("limit=1000&after=" + std::to_string(nAfter), &log, CRecentRecords(), nStatus);
        ASSERT_EQ(nStatus, 200) << body.dump();
        for (const ordered_json& record : body["records"]) seen.push_back(record.dump());
        nAfter = body["next_after"].get<uint64_t>();
        bMore = body["more"].get<bool>();
      }
    };
    ASSERT_NO_FATAL_FAILURE(Follow());
    Append(writer, strRecord.substr(0, nCut));
    ASSERT_NO_FATAL_FAILURE(Follow());
    EXPECT_EQ(nAfter, BEFORE);
    Append(writer, strRecord.substr(nCut) + "\n" + IdLines(BEFORE + 2, BEFORE + 2));
    const std::optional<uint64_t> nReadBefore = BytesReadSoFar();
    ASSERT_NO_FATAL_FAILURE(Follow());
    if (const std::optional<uint64_t> nReadAfter = BytesReadSoFar(); nReadBefore && nReadAfter) {
      EXPECT_LT(*nReadAfter - *nReadBefore, strLinesBefore.size() / 2) << "the lines before were read again";
    }
    ASSERT_EQ(seen.size(), BEFORE + 2);
    for (uint64_t nId = 1; nId <= BEFORE + 2; ++nId)
      ASSERT_EQ(ordered_json::parse(seen[nId - 1])["id"], nId) << seen[nId - 1];
    EXPECT_EQ(seen[BEFORE], strRecord);
  }
}

// Truncated (as logrotate's copytruncate does) and written again past its old
// end before the next read, a line ending where one did: the records are the
// new lines', by their own ids, not the old index's.
TEST(StationRecords, ALogTruncatedAndWrittenAgainPastItsOldEndIsLearntAgain) {
  struct CCase {
    const char* m_pszName;
    std::string m_strNew;
    std::vector<uint64_t> m_ids;
  } const cases[] = {
      {"the same length", IdLines(7, 9), {7, 8, 9}},
      {"longer", IdLines(4, 7), {4, 5, 6, 7}},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    CTempFolder folder;
    const std::string strPath = folder.WriteFile("upgrades.log", IdLines(1, 3));
    CLogRecordReader log(strPath);
    ASSERT_EQ(Ids(ReadLog(log, 0, 10).m_records), (std::vector<uint64_t>{1, 2, 3}));
    folder.WriteFile("upgrades.log", c.m_strNew);
    const CRead read = ReadLog(log, 0, 10);
    EXPECT_EQ(Ids(read.m_records), c.m_ids);
    for (const CRecordEntry& record : read.m_records)
      EXPECT_EQ(record.m_strLine, "{\"id\":" + std::to_string(record.m_nId) + ",\"n\":0}");
  }
}

TEST(StationRecords, TheRotatedFileIsReadFirstAndRecordsNoLongerHeldAreSaidMissed) {
  // LOG.1 holds 11..13, LOG 14..16: what came before 11 was rotated away.
  struct CCase {
    uint64_t m_nAfter;
    size_t m_nLimit;
    std::vector<uint64_t> m_ids;
    bool m_bMore;
    bool m_bMissed;
  } const cases[] = {
      {0, 100, {11, 12, 13, 14, 15, 16}, false, true},
      {9, 2, {11, 12}, true, true},
      {10, 2, {11, 12}, true, false},
      {12, 1, {13}, true, false},
      {12, 2, {13, 14}, true, false},
      {13, 2, {14, 15}, true, false},
      {15, 10, {16}, false, false},
      {16, 10, {}, false, false},
      {99, 10, {}, false, false},
  };
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("station.log", IdLines(14, 16));
  folder.WriteFile("station.log.1", IdLines(11, 13));
  CLogRecordReader log(strPath);
  for (const CCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.m_nAfter << " limit " << c.m_nLimit);
    const CRead read = ReadLog(log, c.m_nAfter, c.m_nLimit);
    EXPECT_EQ(Ids(read.m_records), c.m_ids);
    EXPECT_EQ(read.m_bMore, c.m_bMore);
    EXPECT_EQ(read.m_nFirstId, 11u);
    EXPECT_EQ(read.m_bMissed, c.m_bMissed);
  }
  // Only LOG.1 for a moment (renamed, the new one not yet made): its records still.
  std::filesystem::remove(strPath);
  EXPECT_EQ(Ids(ReadLog(log, 12, 10).m_records), std::vector<uint64_t>{13});
  // Rotated once more: 11..13 are gone, 14..16 are in LOG.1 and LOG is new.
  std::filesystem::rename(folder.WriteFile("next.log", IdLines(14, 16)), strPath + ".1");
  folder.WriteFile("station.log", IdLines(17, 17));
  const CRead read = ReadLog(log, 12, 10);
  EXPECT_EQ(Ids(read.m_records), (std::vector<uint64_t>{14, 15, 16, 17}));
  EXPECT_EQ(read.m_nFirstId, 14u);
  EXPECT_TRUE(read.m_bMissed);
  int nStatus = 0;
  const ordered_json body = Response("after=12&limit=1", &log, CRecentRecords(), nStatus);
  EXPECT_EQ(nStatus, 200);
  EXPECT_EQ(body["first_id"], 14);
  EXPECT_EQ(body["missed"], true);
  EXPECT_EQ(body["next_after"], 14);
  EXPECT_EQ(body["more"], true);
}

TEST(StationRecords, AFollowerOfTheLogGetsEveryRecordOnceWhileTheWriterIsRotated) {
  // The writer as the station has it, rotated both ways while a follower
  // pages on: each record reaches the follower once, by increasing ids.
  constexpr uint64_t RECORDS = 60;
  CTempFolder folder;
  const std::string strPath = folder.PathOf("station.log");
  CUpgradeLog writer;
  std::string strReason;
  ASSERT_TRUE(writer.Open(strPath, strReason)) << strReason;
  CLogRecordReader log(strPath);
  std::vector<uint64_t> seen;
  uint64_t nAfter = 0;
  auto Follow = [&] {
    for (bool bMore = true; bMore;) {
      int nStatus = 0;
      const ordered_json body = Response("limit=4&after=" + std::to_string(nAfter), &log, CRecentRecords(), nStatus);
      ASSERT_EQ(nStatus, 200) << body.dump();
      ASSERT_EQ(body["missed"], false) << body.dump();
      for (const ordered_json& record : body["records"]) {
        ASSERT_GT(record["id"].get<uint64_t>(), nAfter);
        seen.push_back(record["seq"].get<uint64_t>());
      }
      nAfter = body["next_after"].get<uint64_t>();
      bMore = body["more"].get<bool>();
    }
  };
  for (uint64_t nSeq = 0; nSeq < RECORDS; ++nSeq) {
    CLogWrite write;
    ASSERT_TRUE(writer.WriteLine(Line("seq", nSeq), write)) << write.m_strReason;
    ASSERT_EQ(write.m_nId, nSeq + 1);
    if (nSeq % 3 == 0) Follow();
    if (nSeq % 20 == 7) {
      // Renamed to LOG.1 (the earlier LOG.1 gone), and a new LOG created.
      std::filesystem::remove(strPath + ".1");
      std::filesystem::rename(strPath, strPath + ".1");
      folder.WriteFile("station.log", std::string());
    } else if (nSeq % 20 == 15) {
      std::filesystem::remove(strPath + ".1");
      std::filesystem::copy_file(strPath, strPath + ".1");
      std::filesystem::resize_file(strPath, 0);
    }
  }
  Follow();
  ASSERT_EQ(seen.size(), RECORDS);
  for (uint64_t nSeq = 0; nSeq < RECORDS; ++nSeq) ASSERT_EQ(seen[nSeq], nSeq);
}

TEST(StationRecords, MemoryKeepsTheLastRecordsAndPagesFromTheOldestKept) {
  CRecentRecords memory(3);
  EXPECT_EQ(memory.LastId(), 0u);
  EXPECT_TRUE(memory.After(0, 10).empty());
  for (uint64_t nSeq = 1; nSeq <= 5; ++nSeq) memory.Add(Line("seq", nSeq));
  EXPECT_EQ(memory.LastId(), 5u);
  EXPECT_EQ(Ids(memory.Newest(2)), (std::vector<uint64_t>{5, 4}));
  EXPECT_EQ(Ids(memory.Newest(10)), (std::vector<uint64_t>{5, 4, 3}));
  EXPECT_EQ(memory.After(4, 10).at(0).m_strLine, Line("seq", 5));
  struct CCase {
    const char* m_pszQuery;
    std::vector<uint64_t> m_ids;
    uint64_t m_nNextAfter;
    bool m_bMore;
    bool m_bMissed;
  } const cases[] = {
      {"", {3, 4, 5}, 5, false, true},         {"after=0&limit=2", {3, 4}, 4, true, true},
      {"after=1", {3, 4, 5}, 5, false, true},  {"after=2", {3, 4, 5}, 5, false, false},
      {"after=3&limit=1", {4}, 4, true, false}, {"after=5", {}, 5, false, false},
      {"after=9", {}, 9, false, false},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszQuery);
    int nStatus = 0;
    const ordered_json body = Response(c.m_pszQuery, nullptr, memory, nStatus);
    EXPECT_EQ(nStatus, 200);
    EXPECT_EQ(body["source"], "memory");
    std::vector<uint64_t> ids;
    for (const ordered_json& record : body["records"]) {
      ids.push_back(record["id"].get<uint64_t>());
      EXPECT_EQ(record["seq"], record["id"]);
    }
    EXPECT_EQ(ids, c.m_ids);
    EXPECT_EQ(body["next_after"], c.m_nNextAfter);
    EXPECT_EQ(body["more"], c.m_bMore);
    EXPECT_EQ(body["first_id"], 3);
    EXPECT_EQ(body["missed"], c.m_bMissed);
  }
  // With a log, the log's ids: increasing, not always consecutive.
  CRecentRecords logged(3);
  for (const uint64_t nId : {7, 9, 10, 14}) logged.Add(Line("seq", nId), nId);
  logged.Add(Line("seq", 15));
  EXPECT_EQ(Ids(logged.After(8, 10)), (std::vector<uint64_t>{10, 14, 15}));
  EXPECT_EQ(Ids(logged.After(10, 10)), (std::vector<uint64_t>{14, 15}));
  EXPECT_EQ(Ids(logged.After(11, 1)), std::vector<uint64_t>{14});
}

TEST(StationRecords, MemoryPagedWhileThreadsAddGivesEachRecordOnceInTheirOrder) {
  constexpr uint64_t THREADS = 4;
  constexpr uint64_t EACH = 400;
  // The check for gapless ids below needs the default capacity to hold everything the reader has
  // not paged yet, in the worst case all 1600 records.
  CRecentRecords memory;
  std::atomic<uint64_t> nAdded{0};
  std::vector<std::jthread> adders;
  for (uint64_t nThread = 0; nThread < THREADS; ++nThread) {
    adders.emplace_back([&memory, &nAdded, nThread] {
      for (uint64_t nSeq = 0; nSeq < EACH; ++nSeq) memory.Add(ordered_json{{"thread", nThread}, {"seq", nSeq}}.dump());
      // Counted after the thread's last Add, so a count of THREADS means that every record is in.
      ++nAdded;
    });
  }
  std::vector<uint64_t> nextSeq(THREADS, 0);
  uint64_t nAfter = 0;
  for (bool bLast = false; !bLast;) {
    bLast = nAdded.load() == THREADS;  // a page read after the last Add ends the paging
    const std::vector<CRecordEntry> entries = memory.After(nAfter, 25);
    for (const CRecordEntry& entry : entries) {
      // nAfter moves with each entry, so this one check covers gaps and repeats both within a page
      // and from one page to the next.
      ASSERT_EQ(entry.m_nId, nAfter + 1);
      nAfter = entry.m_nId;
      const ordered_json line = ordered_json::parse(entry.m_strLine);
      // The threads may interleave in any way, but each thread's own records must come in the
      // order it added them.
      ASSERT_EQ(line["seq"], nextSeq.at(line["thread"].get<size_t>())++);
    }
    // After returns no "more" flag, so only an empty page read after all the threads were done
    // ends the loop.
    if (!entries.empty()) bLast = false;
  }
  for (std::jthread& adder : adders) adder.join();
  EXPECT_EQ(nAfter, THREADS * EACH);
  EXPECT_EQ(nextSeq, std::vector<uint64_t>(THREADS, EACH));
  EXPECT_EQ(memory.LastId(), THREADS * EACH);
}

TEST(StationRecords, TheQueryIsCheckedAndItsDefaultsAndCapHold) {
  CRecentRecords memory;
  // 1500 records are more than both the default page of 100 and the cap of 1000, so both limits
  // show in the answers.
  for (uint64_t nSeq = 1; nSeq <= 1500; ++nSeq) memory.Add(Line("seq", nSeq));
  // A 200's records are consecutive from m_nFirstId; a 400's error names m_pszError.
  struct CCase {
    const char* m_pszQuery;
    int m_nStatus;
    uint64_t m_nFirstId;
    size_t m_nCount;
    uint64_t m_nNextAfter;
    bool m_bMore;
    const char* m_pszError;
  } const cases[] = {
      {"", 200, 1, 100, 100, true, ""},
      {"after=1490", 200, 1491, 10, 1500, false, ""},
      {"limit=1000", 200, 1, 1000, 1000, true, ""},
      {"limit=5000", 200, 1, 1000, 1000, true, ""},
      {"after=10&limit=2", 200, 11, 2, 12, true, ""},
      {"limit=2&after=10", 200, 11, 2, 12, true, ""},
      {"station=3&limit=2&x", 200, 1, 2, 2, true, ""},
      {"after=0010&limit=1", 200, 11, 1, 11, true, ""},
      {"after=1500", 200, 0, 0, 1500, false, ""},
      {"after=18446744073709551615", 200, 0, 0, UINT64_MAX, false, ""},
      {"after=abc", 400, 0, 0, 0, false, "after"},
      {"after=", 400, 0, 0, 0, false, "after"},
      {"after", 400, 0, 0, 0, false, "after"},
      {"after=+5", 400, 0, 0, 0, false, "after"},
      {"after=%35", 400, 0, 0, 0, false, "after"},
      {"after=5&limit= 5", 400, 0, 0, 0, false, "limit"},
      {"limit=-1", 400, 0, 0, 0, false, "limit"},
      {"limit=0", 400, 0, 0, 0, false, "limit"},
      {"limit=1.5", 400, 0, 0, 0, false, "limit"},
      {"after=18446744073709551616", 400, 0, 0, 0, false, "after"},
      {"after=99999999999999999999999", 400, 0, 0, 0, false, "after"},
      {"limit=99999999999999999999999", 400, 0, 0, 0, false, "limit"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszQuery);
    int nStatus = 0;
    const ordered_json body = Response(c.m_pszQuery, nullptr, memory, nStatus);
    ASSERT_EQ(nStatus, c.m_nStatus) << body.dump();
    if (nStatus != 200) {
      // An error answer holds the "error" member alone, with no empty records or paging members
      // beside it.
      ASSERT_EQ(body.size(), 1u) << body.dump();
      EXPECT_NE(body["error"].get<std::string>().find(c.m_pszError), std::string::npos) << body.dump();
      continue;
    }
    const ordered_json& records = body["records"];
    ASSERT_EQ(records.size(), c.m_nCount);
    // Where no records are expected the loop does not run, so the 0 given as first id in those
    // cases is never compared.
    for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i]["id"], c.m_nFirstId + i);
    EXPECT_EQ(body["next_after"], c.m_nNextAfter);
    EXPECT_EQ(body["more"], c.m_bMore);
  }
}

TEST(StationRecords, ARecordIsTheLinesOwnObjectWithItsIdFirst) {
  CTempFolder folder;
  const std::string strPath =
      folder.WriteFile("upgrades.log", "{\"outcome\":\"success\",\"id\":\"theirs\",\"port\":{\"serial\":\"0042\"}}\n");
  CLogRecordReader log(strPath);
  int nStatus = 0;
  const std::string strBody = RecordsResponse("", &log, CRecentRecords(), nStatus);
  EXPECT_EQ(nStatus, 200);
  EXPECT_EQ(strBody,
            "{\"source\":\"log\",\"records\":[{\"id\":1,\"outcome\":\"success\",\"port\":{\"serial\":\"0042\"}}],"
            "\"next_after\":1,\"more\":false,\"first_id\":1,\"missed\":false}");
}

TEST(StationRecords, ALogThatCannotBeReadIsAServerErrorNamingIt) {
  CTempFolder folder;
  folder.MakeFolder("folder.log");
  // The third path holds a byte that is not valid UTF-8. The answer naming it must still parse as
  // JSON, which Response checks.
  struct CCase {
    std::string m_strPath;
    const char* m_pszReason;  // part of the reason, or "" for the system's own
  } const cases[] = {
      {folder.PathOf("missing.log"), ""},
      {folder.PathOf("folder.log"), "it is a folder"},
      {folder.PathOf("bad\xff.log"), ""},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_strPath);
    // An unreadable path does not show at construction; the request that reads the log reports it.
    CLogRecordReader log(c.m_strPath);
    int nStatus = 0;
    const ordered_json body = Response("after=0", &log, CRecentRecords(), nStatus);
    EXPECT_EQ(nStatus, 500);
    const std::string strError = body["error"].get<std::string>();
    EXPECT_EQ(strError.rfind("cannot read the log ", 0), 0u) << strError;
    // "cannot read the log " takes 20 characters; the other 2 allow for what separates the path
    // from the reason, so at least one character of reason must follow.
    EXPECT_GT(strError.size(), c.m_strPath.size() + 22) << "a reason follows the path: " << strError;
    // An empty m_pszReason is found in any text, so for those cases only the length check above
    // asks for a reason.
    EXPECT_NE(strError.find(c.m_pszReason), std::string::npos) << strError;
  }
}

}  // namespace
