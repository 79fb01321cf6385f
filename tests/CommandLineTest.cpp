// The command line of the real program: the usage text, every rejection with
// its message and exit status, the order of the checks, the package built
// beside the firmware file and deleted when a later argument is rejected, and
// the package builder's own failures.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "support/ProcessRunner.h"
#include "support/TempFolder.h"
#include "support/UsageText.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_BUILDER_FAILED = 1;
constexpr int STATUS_REJECTED = 2;
constexpr int RUN_TIMEOUT_MS = 20000;

std::string Rejection(const std::string& strMessage) {
  return "\n" + strMessage + "------------------------------------------\nFailure !!! - Hit <Enter> to continue.\n";
}
std::string UnexpectedKeyword(const std::string& strArgument) {
  return Rejection("Unexpected keyword : " + strArgument + "\n");
}
std::string InvalidFile(const std::string& strFile) { return Rejection("Invalid File : " + strFile + "\n"); }
std::string InvalidPort(const std::string& strPortText) { return Rejection("Invalid Port : " + strPortText + "\n"); }

const std::vector<uint8_t> IPL_IMAGE = {0x01, 0x02, 0x03};
const std::vector<uint8_t> BOOT_IMAGE = {0x10, 0x20, 0x30, 0x40};
const std::vector<uint8_t> KERNEL_IMAGE = {0xFF};

// A package that a run which has ended left behind. A build removes it when
// it takes its name, which shows where a build was made even when the build
// then fails and removes its own package too.
const std::string LEFT_BEHIND = "left behind by an ended run";

class CommandLineTest : public testing::Test {
 protected:
  CProcessResult Run(const std::vector<std::string>& arguments) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = arguments;
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
    // Accepted command lines go on to the run: no serial port it names may
    // exist, and each names a path of its own, which tells the port used.
    for (int nPort = 1; nPort <= 255; ++nPort)
      spec.m_environment.push_back("BRIMLOAD_COM" + std::to_string(nPort) + "=" + NoPortPath(nPort));
    return RunProcess(spec);
  }

  static std::string NoPortPath(int nPort) { return "/nonexistent/brimload-com" + std::to_string(nPort) + "-missing"; }

  void PutCompanions(const std::string& strFolder) {
    m_folder.WriteFile(strFolder + "System1.bin", IPL_IMAGE);
    m_folder.WriteFile(strFolder + "System2.bin", BOOT_IMAGE);
  }

  // A shown rejection: the exact output, exit status 2, and on stderr only
  // what is expected there.
  static void ExpectRejected(const CProcessResult& result, const std::string& strExpectedStdout,
                             const std::string& strExpectedStderr = "") {
    EXPECT_FALSE(result.m_bTimedOut);
    EXPECT_EQ(result.m_strStdout, strExpectedStdout);
    EXPECT_EQ(result.m_nExitStatus, STATUS_REJECTED);
    // A package built before the rejection says which images it joined.
    EXPECT_EQ(WithoutLinesStarting(result.m_strStderr, "brimload: package "), strExpectedStderr);
  }

  // An accepted command line: the download run starts, finds no terminal to
  // reach here, and says so with exit status 1.
  static void ExpectAccepted(const CProcessResult& result) {
    EXPECT_FALSE(result.m_bTimedOut);
    EXPECT_EQ(result.m_strStdout.rfind("\nStart to download file:", 0), 0u) << result.m_strStdout;
    const std::string strEnd = "Hit <Enter> to continue.\n";
    EXPECT_TRUE(result.m_strStdout.size() >= strEnd.size() &&
                result.m_strStdout.compare(result.m_strStdout.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
        << result.m_strStdout;
    EXPECT_EQ(result.m_nExitStatus, 1);
  }

  // An accepted serial port: the run opens port nPort, which is not there.
  static void ExpectSerialRun(const CProcessResult& result, int nPort) {
    const std::string strPort = std::to_string(nPort);
    const std::string strEnd = "Com" + strPort + " Port <115200, N, 8, 1, Hardware flow control on>\n" +
                               "Failure !!! - Couldn't open Com" + strPort + " Port.\nHit <Enter> to continue.\n";
    EXPECT_TRUE(result.m_strStdout.size() >= strEnd.size() &&
                result.m_strStdout.compare(result.m_strStdout.size() - strEnd.size(), strEnd.size(), strEnd) == 0)
        << result.m_strStdout;
    EXPECT_NE(result.m_strStderr.find(NoPortPath(nPort)), std::string::npos) << result.m_strStderr;
  }

  // The builder ended the process: only its message, no Enter prompt, status 1.
  static void ExpectBuilderFailed(const CProcessResult& result, const std::string& strMessage) {
    EXPECT_FALSE(result.m_bTimedOut);
    EXPECT_EQ(result.m_strStdout, strMessage);
    EXPECT_EQ(result.m_nExitStatus, STATUS_BUILDER_FAILED);
  }

  CTempFolder m_folder;
};

// Every line below runs in a folder holding the firmware file fw.bin and the
// folder fwdir, and nothing else.
struct CCommandLineCase {
  const char* pszWhat;
  std::vector<std::string> arguments;
  std::string strExpectedStdout;  // empty: accepted
  int nExpectedStatus;
  int nComPort = 0;  // accepted serial port: the port number that the run must open
  std::string strExpectedStderr = {};  // of a rejection or the usage text, exact
};

void PrintTo(const CCommandLineCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

// Test names from the rows' descriptions.
template <typename TCase>
std::string CaseName(const testing::TestParamInfo<TCase>& info) {
  std::string strName;
  for (const char* p = info.param.pszWhat; *p != '\0'; ++p) strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return strName;
}

class CommandLineTableTest : public CommandLineTest, public testing::WithParamInterface<CCommandLineCase> {};

TEST_P(CommandLineTableTest, ShowsTheExpectedOutcome) {
  const CCommandLineCase& row = GetParam();
  m_folder.WriteFile("fw.bin", KERNEL_IMAGE);
  m_folder.MakeFolder("fwdir");
  const CProcessResult result = Run(row.arguments);
  if (row.strExpectedStdout.empty()) {
    ExpectAccepted(result);
    if (row.nComPort != 0) ExpectSerialRun(result, row.nComPort);
  } else {
    EXPECT_FALSE(result.m_bTimedOut);
    EXPECT_EQ(result.m_strStdout, row.strExpectedStdout);
    EXPECT_EQ(result.m_nExitStatus, row.nExpectedStatus);
    EXPECT_EQ(result.m_strStderr, row.strExpectedStderr);
  }
  // No package without its companion images.
  EXPECT_FALSE(m_folder.Exists("temp5424"));
}

const std::string COM_DIGITS_252 = std::string(251, '0') + "7";

INSTANTIATE_TEST_SUITE_P(
    Arguments, CommandLineTableTest,
    testing::Values(
        CCommandLineCase{"no argument", {}, USAGE_TEXT, STATUS_OK, 0, USAGE_HINT},
        CCommandLineCase{"only the file", {"fw.bin"}, USAGE_TEXT, STATUS_OK, 0, USAGE_HINT},
        // The port keyword.
        CCommandLineCase{"no dash", {"fw.bin", "COM3"}, UnexpectedKeyword("COM3"), STATUS_REJECTED},
        CCommandLineCase{"lone dash", {"fw.bin", "-"}, UnexpectedKeyword("-"), STATUS_REJECTED},
        CCommandLineCase{"empty port", {"fw.bin", ""}, UnexpectedKeyword(""), STATUS_REJECTED},
        CCommandLineCase{"keyword too short", {"fw.bin", "-CO"}, UnexpectedKeyword("-CO"), STATUS_REJECTED},
        CCommandLineCase{"unknown keyword", {"fw.bin", "-LPT1"}, UnexpectedKeyword("-LPT1"), STATUS_REJECTED},
        CCommandLineCase{"USB with a letter after", {"fw.bin", "-USBX"}, UnexpectedKeyword("-USBX"), STATUS_REJECTED},
        CCommandLineCase{"USB with a digit after", {"fw.bin", "-USB1"}, UnexpectedKeyword("-USB1"), STATUS_REJECTED},
        CCommandLineCase{"USB, serial without hash", {"fw.bin", "-USB", "123"}, UnexpectedKeyword("123"),
                         STATUS_REJECTED},
        CCommandLineCase{"USB, lone hash", {"fw.bin", "-USB", "#"}, UnexpectedKeyword("#"), STATUS_REJECTED},
        CCommandLineCase{"USB in lower case", {"fw.bin", "-usb"}, "", STATUS_OK},
        CCommandLineCase{"USB, serial, more arguments", {"fw.bin", "-Usb", "#AB12", "x", "-y"}, "", STATUS_OK},
        CCommandLineCase{"USB, one-character serial", {"fw.bin", "-USB", "#1"}, "", STATUS_OK},
        // The serial port number.
        CCommandLineCase{"COM without number", {"fw.bin", "-COM"}, InvalidPort("COM"), STATUS_REJECTED},
        CCommandLineCase{"COM0", {"fw.bin", "-COM0"}, InvalidPort("COM0"), STATUS_REJECTED},
        CCommandLineCase{"COM256", {"fw.bin", "-COM256"}, InvalidPort("COM256"), STATUS_REJECTED},
        CCommandLineCase{"COM3x", {"fw.bin", "-COM3x"}, InvalidPort("COM3x"), STATUS_REJECTED},
        CCommandLineCase{"negative number", {"fw.bin", "-com-1"}, InvalidPort("com-1"), STATUS_REJECTED},
        CCommandLineCase{"number beyond any integer", {"fw.bin", "-COM99999999999999999999999"},
                         InvalidPort("COM99999999999999999999999"), STATUS_REJECTED},
        CCommandLineCase{"zeros around nothing", {"fw.bin", "-COM000"}, InvalidPort("COM000"), STATUS_REJECTED},
        CCommandLineCase{"COM1", {"fw.bin", "-Com1"}, "", STATUS_OK, 1},
        CCommandLineCase{"COM255", {"fw.bin", "-COM255"}, "", STATUS_OK, 255},
        CCommandLineCase{"leading zeros", {"fw.bin", "-com007"}, "", STATUS_OK, 7},
        CCommandLineCase{"third argument after COM ignored", {"fw.bin", "-COM3", "#123"}, "", STATUS_OK, 3},
        CCommandLineCase{"any third argument after COM ignored", {"fw.bin", "-COM3", "junk", "-LPT1"}, "",
                         STATUS_OK, 3},
        // The firmware file and the order of the checks.
        CCommandLineCase{"missing file", {"missing.bin", "-COM3"}, InvalidFile("missing.bin"), STATUS_REJECTED, 0,
                         CannotReadMissing("missing.bin")},
        CCommandLineCase{"empty file name", {"", "-COM3"}, InvalidFile(""), STATUS_REJECTED, 0, CannotReadMissing("")},
        CCommandLineCase{"missing file and bad keyword", {"missing.bin", "-LPT1"}, UnexpectedKeyword("-LPT1"),
                         STATUS_REJECTED},
        CCommandLineCase{"missing file and bad serial argument", {"missing.bin", "-USB", "123"},
                         UnexpectedKeyword("123"), STATUS_REJECTED},
        CCommandLineCase{"missing file and bad port number", {"missing.bin", "-COM0"}, InvalidFile("missing.bin"),
                         STATUS_REJECTED, 0, CannotReadMissing("missing.bin")},
        CCommandLineCase{"missing file and USB too long", {"missing.bin", "-USBX"}, UnexpectedKeyword("-USBX"),
                         STATUS_REJECTED},
        // Accepted, but the run fails before it opens the port: a folder is no firmware.
        CCommandLineCase{"folder as the file", {"fwdir", "-COM3"}, "", STATUS_OK},
        CCommandLineCase{"file in a folder, relative", {"./fw.bin", "-USB"}, "", STATUS_OK},
        // Text that does not fit the 256-byte buffers is refused whole, never cut.
        CCommandLineCase{"file name of 300 bytes", {std::string(300, 'f'), "-COM3"}, InvalidFile(std::string(300, 'f')),
                         STATUS_REJECTED},
        CCommandLineCase{"port text of 255 bytes", {"fw.bin", "-COM" + COM_DIGITS_252}, "", STATUS_OK, 7},
        CCommandLineCase{"port text of 256 bytes", {"fw.bin", "-COM0" + COM_DIGITS_252},
                         UnexpectedKeyword("-COM0" + COM_DIGITS_252), STATUS_REJECTED},
        CCommandLineCase{"serial number of 255 bytes", {"fw.bin", "-USB", "#" + std::string(255, 's')}, "", STATUS_OK},
        CCommandLineCase{"serial number of 256 bytes", {"fw.bin", "-USB", "#" + std::string(256, 's')},
                         UnexpectedKeyword("#" + std::string(256, 's')), STATUS_REJECTED},
        CCommandLineCase{"long port text after a missing file", {"missing.bin", "-COM" + std::string(400, '1')},
                         UnexpectedKeyword("-COM" + std::string(400, '1')), STATUS_REJECTED}),
    CaseName<CCommandLineCase>);

TEST_F(CommandLineTest, FileNameOfExactly255BytesIsAccepted) {
  const std::string strName(255, 'n');
  m_folder.WriteFile(strName, KERNEL_IMAGE);
  ExpectAccepted(Run({strName, "-COM3"}));
}

TEST_F(CommandLineTest, FilePathOf256BytesIsRefusedEvenWhenItAndItsShortenedFormExist) {
  // Cut to 255 bytes the path would name another file that exists.
  const std::string strPath = std::string(100, 'd') + "/" + std::string(155, 'f');
  ASSERT_EQ(strPath.size(), 256u);
  m_folder.WriteFile(strPath, KERNEL_IMAGE);
  m_folder.WriteFile(strPath.substr(0, 255), KERNEL_IMAGE);
  ExpectRejected(Run({strPath, "-COM3"}), InvalidFile(strPath));
}

TEST_F(CommandLineTest, UnknownLocaleInTheEnvironmentStillStarts) {
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_environment = {"LC_ALL=xx_XX.NOT-A-CHARSET", "LANG=xx_XX.NOT-A-CHARSET"};
  spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_strStdout, USAGE_TEXT);
  EXPECT_EQ(result.m_strStderr, USAGE_HINT);
  EXPECT_EQ(result.m_nExitStatus, STATUS_OK);
}

// The Enter waits: the prompt is on the console before the program waits, and
// the program really waits until a key (or the end of input) comes.
struct CEnterWaitCase {
  const char* pszWhat;
  std::vector<std::string> arguments;
  std::string strExpectedStdout;
  int nExpectedStatus;
};

void PrintTo(const CEnterWaitCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

class EnterWaitTest : public CommandLineTest, public testing::WithParamInterface<CEnterWaitCase> {};

TEST_P(EnterWaitTest, PromptIsShownThenTheProgramWaitsForEnter) {
  const CEnterWaitCase& row = GetParam();
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = row.arguments;
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_bCloseStdin = false;
  CChildProcess child;
  ASSERT_TRUE(child.Start(spec));
  ASSERT_TRUE(child.WaitForStdout("Hit <Enter> to continue.\n", RUN_TIMEOUT_MS)) << child.Stdout();
  EXPECT_FALSE(child.Ended(300)) << "ended without waiting for Enter";
  child.SendStdin("\n");
  const CProcessResult result = child.Wait(RUN_TIMEOUT_MS);
  EXPECT_FALSE(result.m_bTimedOut);
  EXPECT_EQ(result.m_strStdout, row.strExpectedStdout);
  EXPECT_EQ(result.m_nExitStatus, row.nExpectedStatus);
}

INSTANTIATE_TEST_SUITE_P(Prompts, EnterWaitTest,
                         testing::Values(CEnterWaitCase{"usage", {"fw.bin"}, USAGE_TEXT, STATUS_OK},
                                         CEnterWaitCase{"rejection", {"missing.bin", "-COM3"},
                                                        InvalidFile("missing.bin"), STATUS_REJECTED}),
                         CaseName<CEnterWaitCase>);

// The package: built while the firmware file is handled, before any other
// check, and deleted when a later argument is rejected.

TEST_F(CommandLineTest, PackageIsBuiltThenDeletedWhenThePortIsRejected) {
  PutCompanions("");
  m_folder.WriteFile("fw.bin", KERNEL_IMAGE);
  ExpectRejected(Run({"fw.bin", "-LPT1"}), UnexpectedKeyword("-LPT1"));
  EXPECT_FALSE(m_folder.Exists("temp5424"));
  EXPECT_TRUE(m_folder.Exists("fw.bin"));
  EXPECT_TRUE(m_folder.Exists("System1.bin"));
  EXPECT_TRUE(m_folder.Exists("System2.bin"));
}

TEST_F(CommandLineTest, PackageIsDeletedWhenThePortNumberIsRejected) {
  PutCompanions("");
  m_folder.WriteFile("fw.bin", KERNEL_IMAGE);
  ExpectRejected(Run({"fw.bin", "-COM0"}), InvalidPort("COM0"));
  EXPECT_FALSE(m_folder.Exists("temp5424"));
}

TEST_F(CommandLineTest, PackageIsDeletedWhenTheSerialNumberIsRejected) {
  PutCompanions("");
  m_folder.WriteFile("fw.bin", KERNEL_IMAGE);
  // A package that an ended run left is replaced, then deleted.
  m_folder.WriteFile("temp5424", std::string(5000, 'x'));
  ExpectRejected(Run({"fw.bin", "-USB", "#"}), UnexpectedKeyword("#"));
  EXPECT_FALSE(m_folder.Exists("temp5424"));
}

TEST_F(CommandLineTest, PackageIsBuiltBeforeThePortIsChecked) {
  // The kernel image is missing: the builder stops the program before the bad
  // keyword or the missing file could be reported, and removes its package.
  PutCompanions("");
  const CProcessResult result = Run({"missing.bin", "-LPT1"});
  ExpectBuilderFailed(result, "Kernel.bin is not exist\n");
  EXPECT_FALSE(m_folder.Exists("temp5424"));
}

TEST_F(CommandLineTest, BuilderFailureEndsWithoutWaitingForEnter) {
  PutCompanions("");
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"missing.bin", "-COM3"};
  spec.m_strWorkingFolder = m_folder.Path();
  spec.m_bCloseStdin = false;  // a wait for Enter would never end
  spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
  ExpectBuilderFailed(RunProcess(spec), "Kernel.bin is not exist\n");
}

TEST_F(CommandLineTest, OneCompanionImageAloneMakesNoPackage) {
  for (const char* pszCompanion : {"System1.bin", "System2.bin"}) {
    SCOPED_TRACE(pszCompanion);
    CTempFolder folder;
    folder.WriteFile(pszCompanion, IPL_IMAGE);
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = {"missing.bin", "-COM3"};
    spec.m_strWorkingFolder = folder.Path();
    spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
    // The missing firmware file itself is reported, not the kernel image.
    ExpectRejected(RunProcess(spec), InvalidFile("missing.bin"), CannotReadMissing("missing.bin"));
    EXPECT_FALSE(folder.Exists("temp5424"));
  }
}

TEST_F(CommandLineTest, CompanionFolderMayBeAFolderEntry) {
  // A folder named like a companion counts as present; the builder then finds
  // no image in it.
  m_folder.MakeFolder("System1.bin");
  m_folder.WriteFile("System2.bin", BOOT_IMAGE);
  m_folder.WriteFile("fw.bin", KERNEL_IMAGE);
  ExpectBuilderFailed(Run({"fw.bin", "-COM3"}), "IPL.bin is not exist\n");
}

TEST_F(CommandLineTest, SlashSeparatesTheFirmwareFolder) {
  // Companions in fw/, kernel missing: the build must happen in fw/.
  PutCompanions("fw/");
  m_folder.WriteFile("fw/temp5424", LEFT_BEHIND);
  m_folder.WriteFile("temp5424", LEFT_BEHIND);
  const CProcessResult result = Run({"fw/kernel.bin", "-COM3"});
  ExpectBuilderFailed(result, "Kernel.bin is not exist\n");
  EXPECT_FALSE(m_folder.Exists("fw/temp5424"));
  EXPECT_TRUE(m_folder.Exists("temp5424"));
}

TEST_F(CommandLineTest, CompanionsOutsideTheFirmwareFolderAreNotUsed) {
  // Companions beside the program's working folder, none in fw/.
  PutCompanions("");
  m_folder.WriteFile("fw/kernel.bin", KERNEL_IMAGE);
  ExpectAccepted(Run({"fw/kernel.bin", "-COM3"}));
  EXPECT_FALSE(m_folder.Exists("temp5424"));
  EXPECT_FALSE(m_folder.Exists("fw/temp5424"));
}

TEST_F(CommandLineTest, BackslashSeparatesTheFirmwareFolderToo) {
  // On Linux "fw\System1.bin" is one name; the folder text is "fw\".
  PutCompanions("fw\\");
  m_folder.WriteFile("fw\\temp5424", LEFT_BEHIND);
  const CProcessResult result = Run({"fw\\kernel.bin", "-COM3"});
  ExpectBuilderFailed(result, "Kernel.bin is not exist\n");
  EXPECT_FALSE(m_folder.Exists("fw\\temp5424"));
}

TEST_F(CommandLineTest, LastSeparatorOfEitherKindEndsTheFolder) {
  PutCompanions("a/b\\c/");
  m_folder.WriteFile("a/b\\c/temp5424", LEFT_BEHIND);
  const CProcessResult result = Run({"a/b\\c/kernel.bin", "-COM3"});
  ExpectBuilderFailed(result, "Kernel.bin is not exist\n");
  EXPECT_FALSE(m_folder.Exists("a/b\\c/temp5424"));
}

// A folder whose name, with its separator, is nLength bytes long.
std::string FolderOfLength(size_t nLength) {
  std::string strFolder;
  while (strFolder.size() + 101 < nLength) strFolder += std::string(100, 'p') + "/";
  strFolder += std::string(nLength - strFolder.size() - 1, 'q') + "/";
  return strFolder;
}

TEST_F(CommandLineTest, PackagePathThatWouldNotFitIsRefused) {
  // Folder of 248 bytes: with "temp5424" the package path takes 256.
  const std::string strFolder = FolderOfLength(248);
  ASSERT_EQ(strFolder.size(), 248u);
  PutCompanions(strFolder);
  m_folder.WriteFile(strFolder + "k.bin", KERNEL_IMAGE);
  ExpectRejected(Run({strFolder + "k.bin", "-COM3"}), InvalidFile(strFolder + "k.bin"));
  EXPECT_FALSE(m_folder.Exists(strFolder + "temp5424"));
}

TEST_F(CommandLineTest, PackagePathOf255BytesIsUsed) {
  // Folder of 247 bytes: the package path takes exactly 255. The missing
  // kernel shows that the build was made there.
  const std::string strFolder = FolderOfLength(247);
  ASSERT_EQ(strFolder.size(), 247u);
  PutCompanions(strFolder);
  m_folder.WriteFile(strFolder + "temp5424", LEFT_BEHIND);
  ExpectBuilderFailed(Run({strFolder + "k.bin", "-COM3"}), "Kernel.bin is not exist\n");
  EXPECT_FALSE(m_folder.Exists(strFolder + "temp5424"));
}

}  // namespace
