// Files a process creates and holds locked, and the clearing of ones left by
// a process that has ended: what may be cleared, what never is, and that a
// holder removes only its own file. Real files in a folder of the test's own;
// a second open file description stands for a second process (flock locks
// belong to the description, so they conflict within one process too).
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <grp.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/LockedFile.h"
#include "support/TempFolder.h"

namespace {

const std::string VICTIM_TEXT = "someone else's file";

template <typename TCase>
std::string CaseName(const testing::TestParamInfo<TCase>& info) {
  std::string strName;
  for (const char* p = info.param.pszWhat; *p != '\0'; ++p) strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return strName;
}

class LockedFileTest : public testing::Test {
 protected:
  LockedFileTest() { m_folder.WriteFile("victim", VICTIM_TEXT); }

  std::string PathOf(const std::string& strName) const { return m_folder.PathOf(strName); }
  std::string Victim() const {
    const std::vector<uint8_t> bytes = ReadWholeFile(PathOf("victim"));
    return std::string(bytes.begin(), bytes.end());
  }

  CTempFolder m_folder;
};

TEST_F(LockedFileTest, CreatesANewPrivateFileAndKeepsItLockedUntilClosed) {
  CLockedFile file;
  ASSERT_EQ(file.Create(PathOf("pkg")), LOCKED_CREATED);
  EXPECT_EQ(file.Path(), PathOf("pkg"));
  struct stat status {};
  ASSERT_EQ(lstat(PathOf("pkg").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0177, 0u) << std::oct << status.st_mode;  // 0600 at most

  const int nOther = open(PathOf("pkg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nOther, 0);
  EXPECT_NE(flock(nOther, LOCK_EX | LOCK_NB), 0) << "the file is not locked";
  file.Close();
  EXPECT_EQ(flock(nOther, LOCK_EX | LOCK_NB), 0);
  close(nOther);
  EXPECT_TRUE(m_folder.Exists("pkg"));  // closing leaves the name
}

TEST_F(LockedFileTest, WritesAppendAndLandAtTheirOffset) {
  CLockedFile file;
  ASSERT_EQ(file.Create(PathOf("pkg")), LOCKED_CREATED);
  const uint8_t abFirst[] = {1, 2, 3, 4}, abSecond[] = {5, 6}, abPatch[] = {9};
  ASSERT_TRUE(file.Append(abFirst, sizeof(abFirst)));
  ASSERT_TRUE(file.Append(abSecond, sizeof(abSecond)));
  ASSERT_TRUE(file.WriteAt(1, abPatch, sizeof(abPatch)));
  uint64_t nSize = 0;
  ASSERT_TRUE(file.Size(nSize));
  EXPECT_EQ(nSize, 6u);
  uint8_t abRead[3] = {};
  ASSERT_TRUE(file.ReadAt(3, abRead, sizeof(abRead)));
  EXPECT_EQ(std::vector<uint8_t>(abRead, abRead + 3), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_FALSE(file.ReadAt(4, abRead, sizeof(abRead))) << "read beyond the end";
  EXPECT_EQ(ReadWholeFile(PathOf("pkg")), (std::vector<uint8_t>{1, 9, 3, 4, 5, 6}));
}

// Whatever already holds the name is left as it is: never followed, never
// truncated, never reused.
struct COccupantCase {
  const char* pszWhat;
  std::function<void(const CTempFolder&)> occupy;  // puts something at "pkg"
};

void PrintTo(const COccupantCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

class LockedFileOccupantTest : public LockedFileTest, public testing::WithParamInterface<COccupantCase> {};

TEST_P(LockedFileOccupantTest, NameIsTakenAndTheOccupantUntouched) {
  GetParam().occupy(m_folder);
  const auto eTypeBefore = std::filesystem::symlink_status(PathOf("pkg")).type();
  CLockedFile file;
  EXPECT_EQ(file.Create(PathOf("pkg")), LOCKED_NAME_TAKEN);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(std::filesystem::symlink_status(PathOf("pkg")).type(), eTypeBefore);
  EXPECT_EQ(Victim(), VICTIM_TEXT);
}

INSTANTIATE_TEST_SUITE_P(
    Occupants, LockedFileOccupantTest,
    testing::Values(
        COccupantCase{"symbolic link to a file",
                      [](const CTempFolder& folder) { std::filesystem::create_symlink("victim", folder.PathOf("pkg")); }},
        COccupantCase{"dangling symbolic link",
                      [](const CTempFolder& folder) { std::filesystem::create_symlink("nowhere", folder.PathOf("pkg")); }},
        COccupantCase{"hard link to a file",
                      [](const CTempFolder& folder) {
                        std::filesystem::create_hard_link(folder.PathOf("victim"), folder.PathOf("pkg"));
                      }},
        COccupantCase{"folder", [](const CTempFolder& folder) { folder.MakeFolder("pkg"); }}),
    CaseName<COccupantCase>);

// What RemoveStaleFile clears (true: the name is free to try again) and what
// it leaves alone.
struct CStaleCase {
  const char* pszWhat;
  // Puts something at "pkg" (or not); returns a descriptor to hold open during
  // the check, or -1.
  std::function<int(const CTempFolder&)> place;
  bool bCleared;
};

void PrintTo(const CStaleCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

class StaleFileTest : public LockedFileTest, public testing::WithParamInterface<CStaleCase> {};

TEST_P(StaleFileTest, OnlyAnUnlockedFileOfOneNameIsCleared) {
  const CStaleCase& row = GetParam();
  const int nHeldFd = row.place(m_folder);
  const bool bPlaced = m_folder.Exists("pkg");
  EXPECT_EQ(RemoveStaleFile(PathOf("pkg"), {PathOf("kept")}), row.bCleared);
  if (nHeldFd >= 0) close(nHeldFd);
  EXPECT_EQ(m_folder.Exists("pkg"), bPlaced && !row.bCleared);
  EXPECT_EQ(Victim(), VICTIM_TEXT);
  EXPECT_TRUE(m_folder.Exists("victim"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StaleFileTest,
    testing::Values(
        CStaleCase{"nothing", [](const CTempFolder&) { return -1; }, true},
        CStaleCase{"file left unlocked",
                   [](const CTempFolder& folder) {
                     folder.WriteFile("pkg", "left over");
                     return -1;
                   },
                   true},
        CStaleCase{"file left by a closed locked file",
                   [](const CTempFolder& folder) {
                     CLockedFile file;
                     EXPECT_EQ(file.Create(folder.PathOf("pkg")), LOCKED_CREATED);
                     return -1;
                   },
                   true},
        CStaleCase{"file locked by another holder",
                   [](const CTempFolder& folder) {
                     folder.WriteFile("pkg", "in use");
                     const int nFd = open(folder.PathOf("pkg").c_str(), O_RDONLY | O_CLOEXEC);
                     EXPECT_EQ(flock(nFd, LOCK_EX | LOCK_NB), 0);
                     return nFd;
                   },
                   false},
        CStaleCase{"one of the kept files",
                   [](const CTempFolder& folder) {
                     folder.WriteFile("pkg", "an image");
                     std::filesystem::create_symlink("pkg", folder.PathOf("kept"));
                     return -1;
                   },
                   false},
        CStaleCase{"symbolic link to a file",
                   [](const CTempFolder& folder) {
                     std::filesystem::create_symlink("victim", folder.PathOf("pkg"));
                     return -1;
                   },
                   false},
        CStaleCase{"hard link to a file",
                   [](const CTempFolder& folder) {
                     std::filesystem::create_hard_link(folder.PathOf("victim"), folder.PathOf("pkg"));
                     return -1;
                   },
                   false},
        CStaleCase{"folder",
                   [](const CTempFolder& folder) {
                     folder.MakeFolder("pkg");
                     return -1;
                   },
                   false},
        CStaleCase{"FIFO",
                   [](const CTempFolder& folder) {
                     EXPECT_EQ(mkfifo(folder.PathOf("pkg").c_str(), 0600), 0);
                     return -1;
                   },
                   false}),
    CaseName<CStaleCase>);

TEST_F(LockedFileTest, LiveFileIsNotClearedAndItsNameNotTakenAgain) {
  CLockedFile live;
  ASSERT_EQ(live.Create(PathOf("pkg")), LOCKED_CREATED);
  EXPECT_FALSE(RemoveStaleFile(PathOf("pkg"), {}));
  CLockedFile second;
  EXPECT_EQ(second.Create(PathOf("pkg")), LOCKED_NAME_TAKEN);
  EXPECT_TRUE(m_folder.Exists("pkg"));
}

// What the folder's watchers saw happen to "pkg": each inotify event's mask.
class CFolderEvents {
 public:
  explicit CFolderEvents(const std::string& strFolder)
      : m_nFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_nFd >= 0) inotify_add_watch(m_nFd, strFolder.c_str(), IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
  }
  ~CFolderEvents() {
    if (m_nFd >= 0) close(m_nFd);
  }
  bool IsValid() const { return m_nFd >= 0; }
  // The masks of the events on strName since the last call.
  std::vector<uint32_t> Take(const std::string& strName) {
    std::vector<uint32_t> masks;
    alignas(inotify_event) char abBuffer[4096];
    ssize_t nRead;
    while ((nRead = read(m_nFd, abBuffer, sizeof abBuffer)) > 0) {
      for (ssize_t nAt = 0; nAt < nRead;) {
        const auto* pEvent = reinterpret_cast<const inotify_event*>(abBuffer + nAt);
        if (pEvent->len > 0 && strName == pEvent->name) masks.push_back(pEvent->mask);
        nAt += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
      }
    }
    return masks;
  }

 private:
  int m_nFd;
};

bool AnyHas(const std::vector<uint32_t>& masks, uint32_t nBit) {
  return std::any_of(masks.begin(), masks.end(), [nBit](uint32_t nMask) { return (nMask & nBit) != 0; });
}

// Where flock is carried out by POSIX record locks (NFS), an exclusive lock
// needs a descriptor open for writing: the check opens the entry for writing
// (its close is a "close after writing" to the folder's watchers) and still
// writes nothing, neither to a live file nor to one it clears.
TEST_F(LockedFileTest, StaleCheckLocksThroughAWritableDescriptorAndWritesNothing) {
  CFolderEvents events(m_folder.Path());
  ASSERT_TRUE(events.IsValid());
  CLockedFile live;
  ASSERT_EQ(live.Create(PathOf("pkg")), LOCKED_CREATED);
  ASSERT_TRUE(live.Append("live data", 9));
  events.Take("pkg");
  EXPECT_FALSE(RemoveStaleFile(PathOf("pkg"), {}));
  std::vector<uint32_t> masks = events.Take("pkg");
  EXPECT_TRUE(AnyHas(masks, IN_CLOSE_WRITE)) << "the live file was not opened for writing";
  EXPECT_FALSE(AnyHas(masks, IN_MODIFY));
  EXPECT_EQ(ReadWholeFile(PathOf("pkg")), (std::vector<uint8_t>{'l', 'i', 'v', 'e', ' ', 'd', 'a', 't', 'a'}));
  live.Close();

  EXPECT_TRUE(RemoveStaleFile(PathOf("pkg"), {}));
  masks = events.Take("pkg");
  EXPECT_TRUE(AnyHas(masks, IN_CLOSE_WRITE)) << "the leftover was not opened for writing";
  EXPECT_FALSE(AnyHas(masks, IN_MODIFY));
  EXPECT_FALSE(m_folder.Exists("pkg"));
}

// A package made under a umask of 0200 has mode 0400: its owner cannot open
// it for writing, and a leftover of it is still cleared. Run as a user that
// file permissions apply to: as root, in a child process with another user's
// identity, in a folder handed over to that user.
TEST_F(LockedFileTest, ReadOnlyLeftoverOfItsOwnerIsCleared) {
  constexpr uid_t UNPRIVILEGED_ID = 65534;
  const bool bRoot = geteuid() == 0;
  const std::string strPath = PathOf("pkg");
  m_folder.WriteFile("pkg", "left by a run made under umask 0200");
  ASSERT_EQ(chmod(strPath.c_str(), 0400), 0);
  if (bRoot) {
    ASSERT_EQ(chown(m_folder.Path().c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
    ASSERT_EQ(chown(strPath.c_str(), UNPRIVILEGED_ID, UNPRIVILEGED_ID), 0);
  }
  const pid_t nChild = fork();
  ASSERT_GE(nChild, 0);
  if (nChild == 0) {
    if (bRoot && (setgroups(0, nullptr) != 0 || setgid(UNPRIVILEGED_ID) != 0 || setuid(UNPRIVILEGED_ID) != 0))
      _exit(3);
    if (open(strPath.c_str(), O_RDWR | O_CLOEXEC) >= 0) _exit(4);  // permissions do not apply
    _exit(RemoveStaleFile(strPath, {}) ? 0 : 1);
  }
  int nStatus = 0;
  ASSERT_EQ(waitpid(nChild, &nStatus, 0), nChild);
  ASSERT_TRUE(WIFEXITED(nStatus));
  ASSERT_NE(WEXITSTATUS(nStatus), 3) << "could not take another user's identity";
  ASSERT_NE(WEXITSTATUS(nStatus), 4) << "the file's mode does not keep this user from writing";
  EXPECT_EQ(WEXITSTATUS(nStatus), 0) << "not cleared";
  EXPECT_FALSE(m_folder.Exists("pkg"));
}

TEST_F(LockedFileTest, UnlinkRemovesOnlyTheFileItCreatedAndReleasesTheLock) {
  CLockedFile file;
  ASSERT_EQ(file.Create(PathOf("pkg")), LOCKED_CREATED);
  file.Unlink();
  EXPECT_FALSE(m_folder.Exists("pkg"));
  file.Unlink();  // again: nothing more happens

  // The name now leads to another file: it stays.
  ASSERT_EQ(file.Create(PathOf("pkg")), LOCKED_CREATED);
  m_folder.WriteFile("other", "another file");
  std::filesystem::rename(PathOf("other"), PathOf("pkg"));
  file.Unlink();
  EXPECT_EQ(ReadWholeFile(PathOf("pkg")), (std::vector<uint8_t>{'a', 'n', 'o', 't', 'h', 'e', 'r', ' ', 'f', 'i', 'l', 'e'}));

  // Unlinked, the file is no longer locked, though still open.
  ASSERT_EQ(file.Create(PathOf("pkg2")), LOCKED_CREATED);
  const int nOther = open(PathOf("pkg2").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(nOther, 0);
  file.Unlink();
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(flock(nOther, LOCK_EX | LOCK_NB), 0);
  close(nOther);
  const uint8_t abByte[] = {1};
  EXPECT_TRUE(file.Append(abByte, 1)) << "writing into the removed file still works";
}

TEST_F(LockedFileTest, CreateFailsWhereTheFolderDoesNotExist) {
  CLockedFile file;
  EXPECT_EQ(file.Create(PathOf("missing/pkg")), LOCKED_FAILED);
  EXPECT_FALSE(file.IsOpen());
}

}  // namespace
