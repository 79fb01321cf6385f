// The append-only file under the upgrade log, on the system itself (also
// under Wine): lines land at the end whoever else appends, nothing already
// there is lost, and what is not a regular file is refused with a reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "platform/AppendFile.h"
#include "support/TempFolder.h"

namespace {

constexpr int LOCK_WAIT_MS = 50;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool Append(CAppendFile& file, const std::string& strText) {
  std::string strReason;
  const bool bDone = file.Append(strText.data(), strText.size(), strReason);
  EXPECT_TRUE(bDone) << strReason;
  return bDone;
}

TEST(AppendFile, CreatesTheFileAndKeepsWhatIsThere) {
  CTempFolder folder;
  const std::string strPath = folder.PathOf("new.log");
  std::string strReason;
  {
    CAppendFile file;
    ASSERT_TRUE(file.Open(strPath, strReason)) << strReason;
    Append(file, "one\n");
  }
  CAppendFile file;
  ASSERT_TRUE(file.Open(strPath, strReason)) << strReason;
  Append(file, "two\n");
  EXPECT_EQ(Text(ReadWholeFile(strPath)), "one\ntwo\n");
}

TEST(AppendFile, TwoOpenFilesNeverWriteOverEachOther) {
  // Each writes at the end as it is then, not where its own last write ended.
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("shared.log", std::string("before\n"));
  CAppendFile first;
  CAppendFile second;
  std::string strReason;
  ASSERT_TRUE(first.Open(strPath, strReason)) << strReason;
  ASSERT_TRUE(second.Open(strPath, strReason)) << strReason;
  Append(first, "a1\n");
  Append(second, "b1\n");
  Append(first, "a2\n");
  Append(second, "b2\n");
  EXPECT_EQ(Text(ReadWholeFile(strPath)), "before\na1\nb1\na2\nb2\n");
}

TEST(AppendFile, RefusesWhatCannotBeALogWithAReason) {
  CTempFolder folder;
  folder.MakeFolder("dir");
  std::vector<std::string> paths = {folder.PathOf("dir"), folder.PathOf("missing/x.log")};
#ifndef _WIN32
  // A FIFO that nobody reads: refused at once, never waited on.
  ASSERT_EQ(mkfifo(folder.PathOf("fifo").c_str(), 0600), 0);
  paths.push_back(folder.PathOf("fifo"));
#else
  // The system's devices: never opened, a serial port would raise its lines.
  paths.push_back("NUL");
  paths.push_back("COM1");
#endif
  for (const std::string& strPath : paths) {
    SCOPED_TRACE(strPath);
    CAppendFile file;
    std::string strReason;
    EXPECT_FALSE(file.Open(strPath, strReason));
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(strReason.empty());
  }
  EXPECT_FALSE(folder.Exists("missing"));
}

TEST(AppendFile, AppendWithoutAnOpenFileFailsWithAReason) {
  CAppendFile file;
  std::string strReason;
  EXPECT_FALSE(file.Append("x", 1, strReason));
  EXPECT_FALSE(strReason.empty());
}

TEST(AppendFile, SeesItsPathRenamedRemovedTruncatedOrReplaced) {
  // What a rotation does to the path while the file is open; the file is
  // renamed and removed while open, which Windows allows only to a file
  // shared for deleting.
  struct CCase {
    const char* m_pszName;
    void (*m_fnRotate)(CTempFolder& folder, const std::string& strPath);
    EAppendPath m_ePath;
  } const cases[] = {
      {"unchanged", [](CTempFolder&, const std::string&) {}, APPEND_PATH_SAME},
      {"appended by another", [](CTempFolder&, const std::string& strPath) {
         CAppendFile other;
         std::string strReason;
         ASSERT_TRUE(other.Open(strPath, strReason)) << strReason;
         Append(other, "other\n");
       }, APPEND_PATH_SAME},
      {"renamed", [](CTempFolder&, const std::string& strPath) {
         std::filesystem::rename(strPath, strPath + ".1");
       }, APPEND_PATH_REPLACED},
      {"renamed and created again", [](CTempFolder& folder, const std::string& strPath) {
         std::filesystem::rename(strPath, strPath + ".1");
         folder.WriteFile("rotated.log", std::string());
       }, APPEND_PATH_REPLACED},
#ifndef _WIN32
      // Windows keeps a file deleted while open under its name until its last
      // handle closes (the code asks whether its deletion is pending, which
      // Wine does not tell): a rotation there renames.
      {"removed", [](CTempFolder&, const std::string& strPath) { std::filesystem::remove(strPath); },
       APPEND_PATH_REPLACED},
#endif
      {"truncated", [](CTempFolder&, const std::string& strPath) { std::filesystem::resize_file(strPath, 0); },
       APPEND_PATH_TRUNCATED},
      {"truncated and written again, shorter", [](CTempFolder&, const std::string& strPath) {
         std::filesystem::resize_file(strPath, 0);
         CAppendFile other;
         std::string strReason;
         ASSERT_TRUE(other.Open(strPath, strReason)) << strReason;
         Append(other, "x\n");
       }, APPEND_PATH_TRUNCATED},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.m_pszName);
    CTempFolder folder;
    const std::string strPath = folder.WriteFile("rotated.log", std::string("first\n"));
    CAppendFile file;
    std::string strReason;
    ASSERT_TRUE(file.Open(strPath, strReason)) << strReason;
    EXPECT_EQ(file.Path(), strPath);
    Append(file, "second\n");
    EXPECT_EQ(file.LookAtPath(), APPEND_PATH_SAME);
    c.m_fnRotate(folder, strPath);
    EXPECT_EQ(file.LookAtPath(), c.m_ePath);
    // Opened again at the path, the file follows it: the same file as before
    // when the path still names it.
    ASSERT_TRUE(file.Open(strPath, strReason)) << strReason;
    EXPECT_EQ(file.LookAtPath(), APPEND_PATH_SAME);
    Append(file, "third\n");
    const std::string strText = Text(ReadWholeFile(strPath));
    EXPECT_EQ(strText.substr(strText.size() - 6), "third\n");
    if (c.m_ePath == APPEND_PATH_REPLACED) {
      EXPECT_EQ(strText, "third\n");
    }
  }
}

TEST(AppendFile, ReadsItsOwnBytesBackAndLocksAgainstAnotherHandle) {
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("read.log", std::string("abc\n"));
  CAppendFile file;
  CAppendFile other;
  std::string strReason;
  ASSERT_TRUE(file.Open(strPath, strReason)) << strReason;
  ASSERT_TRUE(other.Open(strPath, strReason)) << strReason;
  Append(other, "defg\n");
  uint64_t nSize = 0;
  ASSERT_TRUE(file.Size(nSize));
  EXPECT_EQ(nSize, 9u);
  char acRead[4] = {};
  ASSERT_TRUE(file.ReadAt(4, acRead, 4));
  EXPECT_EQ(std::string(acRead, 4), "defg");
  EXPECT_FALSE(file.ReadAt(8, acRead, 2)) << "past the end";
  ASSERT_TRUE(file.Lock(LOCK_WAIT_MS));
  // Held by one handle, the lock is refused to the other, and waited for
  // only a bounded time; appends still land meanwhile.
  EXPECT_FALSE(other.Lock(LOCK_WAIT_MS));
  Append(other, "h\n");
  file.Unlock();
  EXPECT_TRUE(other.Lock(LOCK_WAIT_MS));
  other.Unlock();
  EXPECT_EQ(Text(ReadWholeFile(strPath)), "abc\ndefg\nh\n");
}

#ifndef _WIN32
TEST(AppendFile, NewFileTakesMode0644NarrowedByTheUmask) {
  CTempFolder folder;
  const mode_t nOldMask = umask(027);
  CAppendFile file;
  std::string strReason;
  const bool bOpened = file.Open(folder.PathOf("masked.log"), strReason);
  umask(nOldMask);
  ASSERT_TRUE(bOpened) << strReason;
  struct stat status {};
  ASSERT_EQ(stat(folder.PathOf("masked.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}
#endif

}  // namespace
