// The append-only file under the upgrade log, on the system itself (also
// under Wine): lines land at the end whoever else appends, nothing already
// there is lost, and what is not a regular file is refused with a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/types.h>
#endif

#include "platform/AppendFile.h"
#include "support/TempFolder.h"

namespace {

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
