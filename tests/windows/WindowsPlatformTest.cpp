// The Win32 platform layer on the system itself (under Wine in the suite):
// serial port names and failures, the registry watch against a value written
// by another process, the HID class enumeration, locked and regular files,
// wake signals, console stop events and the local clock.

#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "link/TerminalLink.h"
#include "package/PackageFile.h"
#include "platform/DeviceHold.h"
#include "platform/HidBus.h"
#include "platform/LocalClock.h"
#include "platform/LockedFile.h"
#include "platform/RegularFile.h"
#include "platform/SerialPort.h"
#include "platform/StopSignals.h"
#include "platform/WakeSignal.h"
#include "platform/win32/HidDevice.h"
#include "platform/win32/RegistryChangeWatch.h"
#include "support/TempFolder.h"

namespace {

TEST(WindowsSerialPort, ComPortsAreDeviceNamesAbove9Too) {
  const std::vector<std::pair<int, std::string>> cases = {
      {1, "\\\\.\\COM1"}, {9, "\\\\.\\COM9"}, {10, "\\\\.\\COM10"}, {255, "\\\\.\\COM255"}};
  for (const auto& [nPort, strPath] : cases) EXPECT_EQ(CSerialPort::DevicePath(nPort), strPath);
}

TEST(WindowsSerialPort, MissingPortFailsWithTheSystemsReason) {
  std::string strReason;
  EXPECT_EQ(CSerialPort::Open(CSerialPort::DevicePath(201), strReason), nullptr);
  ASSERT_FALSE(strReason.empty());
  // The system's message texts end with a line break, which must be gone before the reason is put
  // into a line of output.
  EXPECT_NE(strReason.back(), '\n');
  EXPECT_EQ(strReason.rfind("error ", 0), std::string::npos) << "a bare code, not the system's text: " << strReason;
}

TEST(WindowsRegistryWatch, KeyFollowsTheSystemVersion) {
  struct CCase {
    DWORD nMajor;
    DWORD nMinor;
    const char* pszKey;
  };
  // Only 6.2 and 6.3 use the HIDUSB key. Version 10.0 goes back to the device classes, so a test
  // for "6.2 or later" would pick the wrong key there.
  const std::vector<CCase> cases = {{6, 2, REG_KEY_HIDUSB_ENUM},    {6, 3, REG_KEY_HIDUSB_ENUM},
                                    {6, 0, REG_KEY_DEVICE_CLASSES}, {6, 1, REG_KEY_DEVICE_CLASSES},
                                    {5, 1, REG_KEY_DEVICE_CLASSES}, {10, 0, REG_KEY_DEVICE_CLASSES}};
  for (const CCase& c : cases)
    EXPECT_STREQ(DeviceChangeKey(c.nMajor, c.nMinor), c.pszKey) << c.nMajor << "." << c.nMinor;
}

TEST(WindowsRegistryWatch, MissingKeyGivesNoWatch) {
  EXPECT_EQ(CRegistryChangeWatch::Create("SYSTEM\\CurrentControlSet\\Services\\NoSuchServiceOfBrimload"), nullptr);
}

// Writes a value under the key with reg.exe, a process of its own; its exit status.
DWORD WriteValueInAnotherProcess(std::string strKey, DWORD nValue) {
  while (!strKey.empty() && strKey.back() == '\\') strKey.pop_back();
  // The key has no backslash at its end by now: one before the closing quote would escape it, and
  // reg.exe would take the rest of the command as part of the key.
  std::string strCommand =
      "reg.exe add \"HKLM\\" + strKey + "\" /v BrimloadTest /t REG_DWORD /d " + std::to_string(nValue) + " /f";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
    return GetLastError();
  // This value stays when the process has not ended within 60 seconds, so a hang is not mistaken
  // for exit status 0.
  DWORD nStatus = WAIT_TIMEOUT;
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &nStatus);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return nStatus;
}

TEST(WindowsRegistryWatch, ValueWrittenByAnotherProcessIsAChange) {
  const char* pszKey = SystemDeviceChangeKey();
  // A fresh Wine prefix may not have the key yet.
  HKEY hKey = nullptr;
  // RegCreateKeyExA opens the key when it exists and creates it otherwise. An account without the
  // right to do so skips the test instead of failing it.
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, pszKey, 0, nullptr, 0, KEY_READ, nullptr, &hKey, nullptr) != ERROR_SUCCESS)
    GTEST_SKIP() << "cannot create HKLM\\" << pszKey;
  // The key only has to exist; the watch is created from its name.
  RegCloseKey(hKey);
  std::unique_ptr<CRegistryChangeWatch> pWatch = CRegistryChangeWatch::Create();
  ASSERT_NE(pWatch, nullptr) << pszKey;
  CWakeSignal stop;
  ASSERT_TRUE(stop.IsValid());

  // A wait of 0 only polls. It shows that the watch starts with nothing pending, so the change
  // seen below comes from the write.
  EXPECT_EQ(pWatch->WaitForChange(stop, 0), CHidChangeWatch::WATCH_TIMEOUT) << "a change before any was made";
  // Windows reports a registry change once for each request, so a second round is needed to show
  // that the watch asks again after a change.
  for (DWORD nRound = 1; nRound <= 2; ++nRound) {
    // The tick count plus the round gives each write a value of its own, so the second one does
    // not merely store the first again.
    ASSERT_EQ(WriteValueInAnotherProcess(pszKey, GetTickCount() + nRound), 0u) << pszKey;
    EXPECT_EQ(pWatch->WaitForChange(stop, 20000), CHidChangeWatch::WATCH_CHANGE) << "round " << nRound;
    // Drained and asked again: nothing pending until the next write.
    pWatch->Drain();
    EXPECT_EQ(pWatch->WaitForChange(stop, 0), CHidChangeWatch::WATCH_TIMEOUT) << "round " << nRound;
  }
  // With no change pending, the stop signal alone must end the wait, well before its 20 seconds.
  stop.Signal();
  EXPECT_EQ(pWatch->WaitForChange(stop, 20000), CHidChangeWatch::WATCH_STOPPED);
}

// The test needs no device: it compares the bus's list with the link's count for whatever is
// attached, and zero of both is a valid result.
TEST(WindowsHidBus, EnumerationListsInterfacesAndTheLinkOnlyTerminals) {
  const std::vector<CHidInterface> interfaces = SystemHidBus().ListInterfaces();
  int nTerminals = 0;
  for (const CHidInterface& item : interfaces) {
    EXPECT_FALSE(item.m_strPath.empty());
    if (item.m_nVendorId == KT7R_VENDOR_ID && item.m_nProductId == KT7R_PRODUCT_ID) ++nTerminals;
  }
  // The second listing must give the same paths in the same order, which holds as long as no
  // device comes or goes between the two calls.
  const std::vector<CHidInterface> again = SystemHidBus().ListInterfaces();
  ASSERT_EQ(again.size(), interfaces.size());
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].m_strPath, interfaces[i].m_strPath);

  CTerminalLink link;
  // The link must count just the interfaces that carry both the vendor and the product number, as
  // the loop above did.
  EXPECT_EQ(link.EnumerateTerminals(), nTerminals) << interfaces.size() << " HID interfaces";
  std::cout << interfaces.size() << " HID interfaces, " << nTerminals << " KT-7R terminals\n";
}

// The listing's look at a device, through a handle with no access rights:
// what is no HID device (a missing path, a plain file, which such a handle
// does open) gives no identifiers and no strings; each KT-7R terminal the
// system lists names itself without being opened for reading and writing.
TEST(WindowsHidBus, ListingReadsNothingOfWhatIsNoHidDeviceAndNamesTerminals) {
  CTempFolder folder;
  const std::string strFile = folder.WriteFile("plain.bin", std::string("not a device"));
  for (const std::string& strPath : {strFile, std::string("\\\\?\\hid#vid_1209&pid_0001#no#such#device")}) {
    SCOPED_TRACE(strPath);
    CHidInterface item;
    item.m_strPath = strPath;
    EXPECT_FALSE(ReadHidListing(strPath.c_str(), item));
    EXPECT_EQ(item.m_nVendorId, 0);
    EXPECT_EQ(item.m_nProductId, 0);
    EXPECT_EQ(item.m_strSerial, L"");
    EXPECT_EQ(item.m_strProduct, L"");
  }
  // Only a machine with terminals plugged in shows the rest; Wine lists none.
  for (const CHidInterface& item : SystemHidBus().ListInterfaces()) {
    if (item.m_nVendorId != KT7R_VENDOR_ID || item.m_nProductId != KT7R_PRODUCT_ID) {
      EXPECT_EQ(item.m_strProduct, L"") << item.m_strPath << ": another device's strings are never asked for";
      continue;
    }
    EXPECT_NE(item.m_strProduct, L"") << item.m_strPath;
  }
}

// Two ways to be no device: a path that opens as an ordinary file, and a path in the form of a HID
// interface that leads nowhere.
TEST(WindowsHidBus, PathsThatAreNoHidDeviceDoNotOpen) {
  CTempFolder folder;
  const std::string strFile = folder.WriteFile("plain.bin", std::string("not a device"));
  EXPECT_EQ(SystemHidBus().OpenPath(strFile), nullptr);
  EXPECT_EQ(SystemHidBus().OpenPath("\\\\?\\hid#vid_1209&pid_0001#no#such#device"), nullptr);
}

TEST(WindowsHidBus, FailedOpenSaysWhy) {
  CDeviceOpenError error;
  EXPECT_EQ(SystemHidBus().OpenPath("\\\\?\\hid#vid_1209&pid_0001#no#such#device", error), nullptr);
  // The system's error arrives as an errno value, so callers can tell a missing device from other
  // failures without reading the text.
  EXPECT_EQ(error.m_nError, ENOENT) << error.m_strText;
  EXPECT_FALSE(error.m_strText.empty());
  EXPECT_EQ(error.m_strText.rfind("error ", 0), std::string::npos) << "a bare code: " << error.m_strText;

  CTempFolder folder;
  // Cleared first, so that the checks below cannot pass on what the failed open above left behind.
  error = {};
  EXPECT_EQ(SystemHidBus().OpenPath(folder.WriteFile("plain.bin", std::string("not a device")), error), nullptr);
  // The file exists but is no HID device. Which code that gives is left open; it only must not be
  // 0, which would read as success.
  EXPECT_NE(error.m_nError, 0);
  EXPECT_FALSE(error.m_strText.empty());
}

// An interface path of this process's own, so that runs of the suite side by
// side never meet.
std::string HeldDevicePath(const std::string& strTail) {
  return "\\\\?\\hid#vid_1209&pid_0001#" + std::to_string(GetCurrentProcessId()) + "&" + strTail +
         "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
}

// The path is made up and no device stands behind it: a claim goes by the path alone, so the test
// needs no hardware.
TEST(WindowsDeviceHold, SecondClaimIsRefusedUntilTheFirstIsGiven) {
  const std::string strPath = HeldDevicePath("7&2a&0&0000");
  CDeviceOpenError error;
  // This claim is made through the bus and the later ones through HoldDeviceExclusive, so the test
  // also shows that both meet in the same claim.
  std::unique_ptr<CDeviceHold> pFirst = SystemHidBus().HoldExclusive(strPath, error);
  ASSERT_TRUE(pFirst) << error.m_strText;

  // Windows ignores case in interface paths. The same device spelled in capitals must meet the
  // same claim, or two runs could both hold it.
  std::string strUpper = strPath;
  // toupper is defined only for values of unsigned char and EOF, hence the cast before the call.
  for (char& c : strUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& strSame : {strPath, strUpper}) {
    error = {};
    EXPECT_EQ(HoldDeviceExclusive(strSame, error), nullptr) << strSame;
    EXPECT_EQ(error.m_nError, EBUSY) << error.m_strText;
    EXPECT_FALSE(error.m_strText.empty());
  }
  // This path differs from the held one in its last instance digit alone, so a claim must not
  // cover its neighbours.
  std::unique_ptr<CDeviceHold> pOther = HoldDeviceExclusive(HeldDevicePath("7&2a&0&0001"), error);
  EXPECT_TRUE(pOther) << "another interface: " << error.m_strText;

  // Destroying the object gives the claim back; the path can then be claimed again at once, in the
  // same process.
  pFirst.reset();
  std::unique_ptr<CDeviceHold> pAgain = HoldDeviceExclusive(strPath, error);
  EXPECT_TRUE(pAgain) << error.m_strText;
}

// Paths longer than an object name may be: told apart all the same.
TEST(WindowsDeviceHold, LongPathsAreHeldEachByItself) {
  // The 400 characters take the path well past MAX_PATH (260), and the two paths differ only in
  // their last character. A name made by cutting the path short would be the same for both.
  const std::string strLong = HeldDevicePath(std::string(400, 'x'));
  CDeviceOpenError error;
  std::unique_ptr<CDeviceHold> pHold = HoldDeviceExclusive(strLong + "1", error);
  ASSERT_TRUE(pHold) << error.m_strText;
  EXPECT_EQ(HoldDeviceExclusive(strLong + "1", error), nullptr);
  EXPECT_EQ(error.m_nError, EBUSY) << error.m_strText;
  // The first long path is still held here, so success shows that the second got a claim of its
  // own.
  std::unique_ptr<CDeviceHold> pOther = HoldDeviceExclusive(strLong + "2", error);
  EXPECT_TRUE(pOther) << error.m_strText;
}

// Run as a process of its own by the next test, it ends with HOLD_CHILD_REFUSED
// when the claim is refused to it as held.
constexpr char HOLD_CHILD_VARIABLE[] = "BRIMLOAD_TEST_HELD_PATH";
// A test program of this framework ends with 0 or 1 by itself, so this status cannot come from a
// pass, a skip or an ordinary failure.
constexpr int HOLD_CHILD_REFUSED = 75;

// In an ordinary run of the suite the variable is not set and this test skips itself. It does its
// work only when the next test starts the program again with the path in the environment.
TEST(WindowsDeviceHold, ChildProcessPart) {
  char szPath[1024] = {};
  if (GetEnvironmentVariableA(HOLD_CHILD_VARIABLE, szPath, sizeof szPath) == 0)
    GTEST_SKIP() << "only as the other process of ClaimKeepsOutAnotherProcess";
  CDeviceOpenError error;
  // The returned hold is a temporary and is gone at the end of this statement; only whether it was
  // given matters.
  const bool bHeld = HoldDeviceExclusive(szPath, error) != nullptr;
  // Leaving at once makes the status this test's own answer. Any other outcome, a claim that was
  // given or a refusal for another reason, ends with 1.
  std::exit(!bHeld && error.m_nError == EBUSY ? HOLD_CHILD_REFUSED : 1);
}

TEST(WindowsDeviceHold, ClaimKeepsOutAnotherProcess) {
  const std::string strPath = HeldDevicePath("9&1&0&0000");
  CDeviceOpenError error;
  // This hold must last until the child has ended, or the child could be given the claim.
  std::unique_ptr<CDeviceHold> pHold = HoldDeviceExclusive(strPath, error);
  ASSERT_TRUE(pHold) << error.m_strText;

  char szProgram[MAX_PATH] = {};
  ASSERT_NE(GetModuleFileNameA(nullptr, szProgram, sizeof szProgram), 0u);
  // The child gets a copy of this process's environment, since CreateProcessA below is passed no
  // environment block.
  ASSERT_TRUE(SetEnvironmentVariableA(HOLD_CHILD_VARIABLE, strPath.c_str()));
  // The quotes keep a program path with blanks in one piece, and the filter limits the child to
  // the one test that tries the claim.
  std::string strCommand =
      std::string("\"") + szProgram + "\" --gtest_filter=WindowsDeviceHold.ChildProcessPart --gtest_brief=1";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const BOOL bStarted =
      CreateProcessA(nullptr, strCommand.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process);
  // Removed before the first check that can leave the test: the child has its copy by now, and a
  // repeated run in this process would otherwise take itself for the child and exit.
  SetEnvironmentVariableA(HOLD_CHILD_VARIABLE, nullptr);
  ASSERT_TRUE(bStarted) << GetLastError();
  // As above, a child that does not end in time leaves this value, which differs from the expected
  // status and fails the test.
  DWORD nStatus = WAIT_TIMEOUT;
  if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &nStatus);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  EXPECT_EQ(nStatus, static_cast<DWORD>(HOLD_CHILD_REFUSED)) << "the other process was given the claim";
}

TEST(WindowsLockedFile, CreatedHiddenLockedAndWritable) {
  // Declared first and so destroyed last, after the file objects that work inside it.
  CTempFolder folder;
  const std::string strPath = folder.PathOf("temp5424");
  CLockedFile file;
  ASSERT_EQ(file.Create(strPath), LOCKED_CREATED);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_NE(GetFileAttributesA(strPath.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);

  ASSERT_TRUE(file.Append("0123", 4));
  ASSERT_TRUE(file.Append("4567", 4));
  // Eight bytes are there, 01234567. Writing two at offset 2 makes them 01ab4567, and the next
  // Append must add at offset 8, not at 4 where this write ended.
  ASSERT_TRUE(file.WriteAt(2, "ab", 2));
  ASSERT_TRUE(file.Append("89", 2));  // after WriteAt: still at the end
  uint64_t nSize = 0;
  ASSERT_TRUE(file.Size(nSize));
  EXPECT_EQ(nSize, 10u);
  // Ten bytes and a zero that the read leaves alone, which ends the string for the comparison.
  char szBack[11] = {};
  ASSERT_TRUE(file.ReadAt(0, szBack, 10));
  EXPECT_STREQ(szBack, "01ab456789");
  // From offset 8 only 2 of the 4 bytes exist. The read must fail as a whole and not pass off a
  // short result as complete.
  EXPECT_FALSE(file.ReadAt(8, szBack, 4)) << "read past the end";

  CLockedFile other;
  // The refusal holds within one process too: a second object cannot take the name while the first
  // has the file open.
  EXPECT_EQ(other.Create(strPath), LOCKED_NAME_TAKEN);
  EXPECT_FALSE(RemoveStaleFile(strPath, {})) << "a held file is not stale";
  EXPECT_TRUE(folder.Exists("temp5424"));

  file.Unlink();
  file.Close();
  EXPECT_FALSE(folder.Exists("temp5424"));
  // The same object that was refused before now succeeds, so a failed Create leaves it fit for
  // another try.
  EXPECT_EQ(other.Create(strPath), LOCKED_CREATED) << "the name is free again";
  other.Unlink();
}

// Byte-range locks on Windows are mandatory: a held package must leave its
// data free to other handles (the package is read again by name to be sent),
// and still be known as held. A second handle that can lock the data proves
// it, also under Wine, which enforces locks against locks only.
TEST(WindowsLockedFile, HeldFileLeavesItsDataToOtherHandlesAndStaysTaken) {
  CTempFolder folder;
  const std::string strPath = folder.PathOf("temp5424");
  CLockedFile file;
  ASSERT_EQ(file.Create(strPath), LOCKED_CREATED);
  const std::string strData = "package header and images";
  ASSERT_TRUE(file.Append(strData.data(), strData.size()));

  // The holder has the file open for writing, so this open must share writing as well or it ends
  // in a sharing violation.
  HANDLE hOther = CreateFileA(strPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hOther, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // The lock spans just the bytes written. LOCKFILE_FAIL_IMMEDIATELY returns an error where the
  // call would otherwise wait for a lock held on them.
  EXPECT_TRUE(LockFileEx(hOther, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                         static_cast<DWORD>(strData.size()), 0, &ov))
      << "the held file's data is locked: error " << GetLastError();
  // Released before the file is read by name below, since this exclusive lock would itself keep
  // another handle from the data.
  UnlockFileEx(hOther, 0, static_cast<DWORD>(strData.size()), 0, &ov);
  CloseHandle(hOther);
  CRegularFile reader;
  ASSERT_TRUE(reader.Open(strPath.c_str()));
  std::string strRead(strData.size(), '\0');
  ASSERT_TRUE(reader.Read(strRead.data(), strRead.size()));
  EXPECT_EQ(strRead, strData);

  CLockedFile second;
  // Though its data can be locked and read by others, the file must still count as held, for a new
  // Create and for the removal of stale files alike.
  EXPECT_EQ(second.Create(strPath), LOCKED_NAME_TAKEN);
  EXPECT_FALSE(RemoveStaleFile(strPath, {})) << "a held file is not stale";
  EXPECT_TRUE(folder.Exists("temp5424"));
  file.Unlink();
}

// A file that another program is deleting keeps its name until that program
// closes it, and every open of it fails with ERROR_ACCESS_DENIED meanwhile:
// the name is taken and the package goes to the next one.
TEST(WindowsLockedFile, NameOfAFileBeingDeletedIsPassedOver) {
  CTempFolder folder;
  const std::string strPath = folder.WriteFile("temp5424", std::string("being deleted"));
  // The handle asks only for the right to delete and shares everything, so a later refusal comes
  // from the pending deletion and not from the share mode.
  HANDLE hDeleter = CreateFileA(strPath.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hDeleter, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO disposition{};
  // This marks the file for deletion; it goes when its last handle is closed, so it stays in this
  // state until hDeleter is closed.
  disposition.DeleteFile = TRUE;
  ASSERT_TRUE(SetFileInformationByHandle(hDeleter, FileDispositionInfo, &disposition, sizeof disposition));

  CLockedFile file;
  EXPECT_EQ(file.Create(strPath), LOCKED_NAME_TAKEN);
  CLockedFile* pPackage = CreatePackageFile(folder.Path() + "/", {}, MAX_PATH);
  ASSERT_NE(pPackage, nullptr);
  // With temp5424 taken, the package lands on the next name, temp5424.2, instead of giving up.
  EXPECT_EQ(pPackage->Path(), folder.PathOf("temp5424.2"));
  RemoveBuiltPackage();
  // Closing the last handle completes the deletion, which the check below confirms.
  CloseHandle(hDeleter);
  EXPECT_FALSE(folder.Exists("temp5424"));
}

// A delete that the system refuses leaves the file behind: standard error names it.
TEST(WindowsLockedFile, RefusedDeleteIsNamed) {
  CTempFolder folder;
  const std::string strPath = folder.PathOf("temp5424");
  CLockedFile file;
  ASSERT_EQ(file.Create(strPath), LOCKED_CREATED);
  // A read-only file cannot be deleted.
  ASSERT_TRUE(SetFileAttributesA(strPath.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  // Standard error is captured around Unlink alone, so the text compared below is that call's
  // message and nothing else.
  testing::internal::CaptureStderr();
  file.Unlink();
  const std::string strError = testing::internal::GetCapturedStderr();
  file.Close();
  EXPECT_TRUE(folder.Exists("temp5424"));
  EXPECT_EQ(strError.rfind("brimload: cannot remove " + strPath + ": ", 0), 0u) << strError;
  // The message must be longer than its fixed start plus a line break, so some reason stands
  // between them. Its wording is the system's and is not compared.
  EXPECT_GT(strError.size(), ("brimload: cannot remove " + strPath + ": \n").size()) << "no reason given";
  // The read-only attribute has to go first, or this deletion and the folder's own clean-up would
  // be refused as well.
  SetFileAttributesA(strPath.c_str(), FILE_ATTRIBUTE_NORMAL);
  DeleteFileA(strPath.c_str());
}

TEST(WindowsLockedFile, OnlyFilesLeftBehindAreStale) {
  struct CCase {
    const char* pszName;
    bool bFolder;      // a folder of that name instead of a file
    bool bKept;        // the file is one of the kept files
    bool bRemovable;
  };
  const std::vector<CCase> cases = {
      {"left behind", false, false, true},
      {"kept", false, true, false},
      {"folder", true, false, false},
  };
  // Each case has a fresh folder, so a file that one case keeps cannot affect the next.
  for (const CCase& c : cases) {
    CTempFolder folder;
    const std::string strPath = folder.PathOf("temp5424");
    if (c.bFolder) {
      folder.MakeFolder("temp5424");
      CLockedFile file;
      // A folder in the name's place counts as a taken name, not as an error, so a caller can move
      // on to another name.
      EXPECT_EQ(file.Create(strPath), LOCKED_NAME_TAKEN) << c.pszName;
    } else {
      CLockedFile file;
      ASSERT_EQ(file.Create(strPath), LOCKED_CREATED) << c.pszName;
      // Closed without Unlink, the file is left as an ended run would leave it: present, with
      // nobody holding it.
      file.Close();  // ended without removing it
    }
    // The kept list overrides staleness: the file is as free as in the first case, and only its
    // place in this list saves it.
    const std::vector<std::string> kept = c.bKept ? std::vector<std::string>{strPath} : std::vector<std::string>{};
    EXPECT_EQ(RemoveStaleFile(strPath, kept), c.bRemovable) << c.pszName;
    EXPECT_EQ(folder.Exists("temp5424"), !c.bRemovable) << c.pszName;
  }
  CTempFolder folder;
  // Nothing has to be removed here, and the answer is true all the same: it says that the name is
  // free, not that a file was deleted.
  EXPECT_TRUE(RemoveStaleFile(folder.PathOf("absent"), {})) << "a missing name may be tried";
}

TEST(WindowsRegularFile, OnlyRegularFilesAreRead) {
  CTempFolder folder;
  const std::string strFile = folder.WriteFile("fw.bin", std::string("firmware"));
  folder.MakeFolder("dir");
  for (const std::string& strPath :
       {std::string("NUL"), std::string("COM1"), std::string("CON"), folder.PathOf("nul.txt"),
        std::string("\\\\.\\COM1"), folder.PathOf("dir"), folder.PathOf("missing.bin")}) {
    CRegularFile file;
    EXPECT_FALSE(file.Open(strPath.c_str())) << strPath;
  }
  CRegularFile file;
  ASSERT_TRUE(file.Open(strFile.c_str()));
  EXPECT_EQ(file.Size(), 8u);
  char szText[9] = {};
  // Reading all 8 bytes leaves the position at the end, so one more byte below must fail.
  ASSERT_TRUE(file.Read(szText, 8));
  EXPECT_STREQ(szText, "firmware");
  EXPECT_FALSE(file.Read(szText, 1)) << "read past the end";
}

TEST(WindowsWakeSignal, EitherReportsTheFirstSetSignal) {
  struct CCase {
    bool bFirst;
    bool bSecond;
    EEitherWait eExpected;
  };
  // The last case sets both signals: the first must win, so the order of the arguments decides
  // which one is reported.
  const std::vector<CCase> cases = {{false, false, EITHER_TIMEOUT},
                                    {true, false, EITHER_FIRST},
                                    {false, true, EITHER_SECOND},
                                    {true, true, EITHER_FIRST}};
  for (const CCase& c : cases) {
    CWakeSignal first, second;
    ASSERT_TRUE(first.IsValid() && second.IsValid());
    if (c.bFirst) first.Signal();
    if (c.bSecond) second.Signal();
    // A wait of 0 reports the state at once, so the case with no signal set costs no time.
    EXPECT_EQ(WaitForEither(first, second, 0), c.eExpected) << c.bFirst << c.bSecond;
    // Manual reset: still set for the next waiter until cleared.
    EXPECT_EQ(first.Wait(0), c.bFirst);
    first.Clear();
    EXPECT_FALSE(first.Wait(0));
  }
}

TEST(WindowsStopSignals, WaitEndsOnWakeAndTimesOut) {
  std::unique_ptr<CStopSignals> pSignals = CStopSignals::Take();
  ASSERT_NE(pSignals, nullptr);
  // Wait tells its outcomes apart by number: 0 when the time ran out, -1 after Wake.
  EXPECT_EQ(pSignals->Wait(0), 0);
  pSignals->Wake();
  EXPECT_EQ(pSignals->Wait(20000), -1);
  // A wake is not used up by the wait that it ends, so any thread that waits later is let go as
  // well.
  EXPECT_EQ(pSignals->Wait(20000), -1) << "every later wait ends too";
  // The signals are given as numbers because Windows' signal.h does not define SIGHUP.
  EXPECT_STREQ(CStopSignals::Name(2), "SIGINT");
  EXPECT_STREQ(CStopSignals::Name(15), "SIGTERM");
  EXPECT_STREQ(CStopSignals::Name(1), "SIGHUP");
}

TEST(WindowsLocalClock, TimeStampIsFourteenDigits) {
  const std::string strStamp = FormatLocalTimeStamp();
  ASSERT_EQ(strStamp.size(), 14u);
  for (char c : strStamp) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c))) << strStamp;
  // Both start out of range, so a clock that leaves either one unset fails the checks below.
  uint16_t nMinute = 99, nSecond = 99;
  SystemClock().GetMinuteSecond(nMinute, nSecond);
  EXPECT_LT(nMinute, 60);
  // A second of 60 is let through for a leap second.
  EXPECT_LE(nSecond, 60);
}

TEST(WindowsLocalClock, IsoTimeIsTheLocalTimeWithTheZonesOffset) {
  SYSTEMTIME before{};
  GetLocalTime(&before);
  const std::string strTime = FormatLocalTimeIso8601();
  // The form is YYYY-MM-DDThh:mm:ss+hh:mm: 10 characters of date, the T, 8 of time and 6 of offset
  // make 25. The positions checked below are those of its separators, with the sign at 19.
  ASSERT_EQ(strTime.size(), 25u) << strTime;
  for (size_t i : {4u, 7u}) EXPECT_EQ(strTime[i], '-') << strTime;
  EXPECT_EQ(strTime[10], 'T') << strTime;
  for (size_t i : {13u, 16u, 22u}) EXPECT_EQ(strTime[i], ':') << strTime;
  EXPECT_TRUE(strTime[19] == '+' || strTime[19] == '-') << strTime;
  // Same date as the local clock read just before (a midnight between the two
  // reads is not worth a retry here).
  char szDate[16];
  std::snprintf(szDate, sizeof szDate, "%04u-%02u-%02u", before.wYear, before.wMonth, before.wDay);
  EXPECT_EQ(strTime.substr(0, 10), szDate);
  // The offset is the zone's: minus its bias, daylight saving included.
  TIME_ZONE_INFORMATION zone{};
  // The return value says whether daylight saving is in force now, which decides the extra bias to
  // add.
  const DWORD nZone = GetTimeZoneInformation(&zone);
  ASSERT_NE(nZone, TIME_ZONE_ID_INVALID);
  // A bias is UTC minus local time in minutes, so the sign turns. With a bias of -60 and a
  // daylight bias of -60, the offset is 120 minutes, printed as +02:00.
  const long nOffset = -(zone.Bias + (nZone == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias));
  char szOffset[8];
  // The sign is printed by itself and the numbers from the absolute value: -210 minutes become
  // -03:30, and an offset such as -30 keeps its sign although its hours are 0.
  std::snprintf(szOffset, sizeof szOffset, "%c%02ld:%02ld", nOffset < 0 ? '-' : '+', std::labs(nOffset) / 60,
                std::labs(nOffset) % 60);
  EXPECT_EQ(strTime.substr(19), szOffset);
}

}  // namespace
