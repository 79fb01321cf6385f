// The options before the firmware file with the real program: the forms that
// are accepted, "--" and ./--name for a firmware file named like an option,
// every rejection with its exact output and status, and the usual argument
// count of what follows the options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "support/ProcessRunner.h"
#include "support/ReferenceSha256.h"
#include "support/TempFolder.h"
#include "support/UsageText.h"

namespace {

constexpr int STATUS_OK = 0;
constexpr int STATUS_REJECTED = 2;
constexpr int RUN_TIMEOUT_MS = 20000;
constexpr const char* NO_PORT = "/nonexistent/brimload-com-missing";

std::string Rejection(const std::string& strMessage) {
  return "\n" + strMessage + "------------------------------------------\nFailure !!! - Hit <Enter> to continue.\n";
}

// The serial run of an accepted command line: port 3 is not there.
std::string SerialRun(const std::string& strFile) {
  return "\nStart to download file:" + strFile +
         "\nCom3 Port <115200, N, 8, 1, Hardware flow control on>\n"
         "Failure !!! - Couldn't open Com3 Port.\nHit <Enter> to continue.\n";
}

// The digests of the two files of every row.
const std::string FW_SHA256 = ReferenceSha256({0xFF});
const std::string DASHED_SHA256 = ReferenceSha256({0xFE});

std::string UpperCase(std::string str) {
  for (char& c : str) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return str;
}

// Every row runs in a folder holding fw.bin and --fw.bin and nothing else.
struct COptionCase {
  const char* pszWhat;
  std::vector<std::string> arguments;
  std::string strExpectedStdout;  // exact
  int nExpectedStatus;
  std::vector<std::string> logsCreated = {};  // the log files the run must have made, and no other
  std::string strStderr = {};  // exact, before what a serial run adds
};

void PrintTo(const COptionCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

std::string CaseName(const testing::TestParamInfo<COptionCase>& info) {
  std::string strName;
  for (const char* p = info.param.pszWhat; *p != '\0'; ++p) strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return strName;
}

class RunOptionsTest : public testing::TestWithParam<COptionCase> {
 protected:
  CProcessResult Run(const std::vector<std::string>& arguments) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = arguments;
    spec.m_strWorkingFolder = m_folder.Path();
    spec.m_environment = {std::string("BRIMLOAD_COM3=") + NO_PORT};
    spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
    return RunProcess(spec);
  }

  CTempFolder m_folder;
};

TEST_P(RunOptionsTest, ShowsTheExpectedOutcome) {
  const COptionCase& row = GetParam();
  m_folder.WriteFile("fw.bin", std::vector<uint8_t>{0xFF});
  m_folder.WriteFile("--fw.bin", std::vector<uint8_t>{0xFE});
  const CProcessResult result = Run(row.arguments);
  ASSERT_FALSE(result.m_bTimedOut);
  EXPECT_EQ(result.m_strStdout, row.strExpectedStdout);
  EXPECT_EQ(result.m_nExitStatus, row.nExpectedStatus);
  // Standard error: the row's lines, then the missing port of a serial run.
  const bool bSerialRun = result.m_strStdout.find("Couldn't open Com3") != std::string::npos;
  EXPECT_EQ(result.m_strStderr,
            row.strStderr +
                (bSerialRun ? std::string("brimload: cannot open serial port ") + NO_PORT + ": No such file or directory\n"
                            : ""));
  for (const char* pszLog : {"a.log", "b.log", "x.log"}) {
    const bool bExpected = std::find(row.logsCreated.begin(), row.logsCreated.end(), pszLog) != row.logsCreated.end();
    EXPECT_EQ(m_folder.Exists(pszLog), bExpected) << pszLog;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Options, RunOptionsTest,
    testing::Values(
        // Accepted.
        COptionCase{"log then serial port", {"--log", "a.log", "fw.bin", "-COM3"}, SerialRun("fw.bin"), 1, {"a.log"}},
        COptionCase{"log joined", {"--log=a.log", "fw.bin", "-COM3"}, SerialRun("fw.bin"), 1, {"a.log"}},
        COptionCase{"last log wins", {"--log", "a.log", "--log=b.log", "fw.bin", "-COM3"}, SerialRun("fw.bin"), 1,
                    {"b.log"}},
        COptionCase{"double dash before the file", {"--", "fw.bin", "-COM3"}, SerialRun("fw.bin"), 1},
        COptionCase{"file named like an option after double dash", {"--log", "a.log", "--", "--fw.bin", "-COM3"},
                    SerialRun("--fw.bin"), 1, {"a.log"}},
        COptionCase{"file named like an option as dot slash", {"./--fw.bin", "-COM3"}, SerialRun("./--fw.bin"), 1},
        COptionCase{"options after the port are ignored", {"fw.bin", "-COM3", "--log", "x.log"}, SerialRun("fw.bin"),
                    1, {},
                    "brimload: --log x.log ignored after the port; options go before the firmware file: "
                    "brimload --log x.log fw.bin -COM3\n"},
        COptionCase{"log file named like an option", {"--log", "--", "fw.bin", "-COM3"}, SerialRun("fw.bin"), 1},
        // --sha256 of what is sent, in any letter case, changes nothing of the run.
        COptionCase{"sha256 in upper case", {"--sha256", UpperCase(FW_SHA256), "fw.bin", "-COM3"},
                    SerialRun("fw.bin"), 1},
        COptionCase{"sha256 joined, with a log", {"--sha256=" + FW_SHA256, "--log", "a.log", "fw.bin", "-COM3"},
                    SerialRun("fw.bin"), 1, {"a.log"}},
        COptionCase{"sha256 of a file named like an option", {"--sha256", DASHED_SHA256, "--", "--fw.bin", "-COM3"},
                    SerialRun("--fw.bin"), 1},
        COptionCase{"sha256 after the port is ignored", {"fw.bin", "-COM3", "--sha256", DASHED_SHA256},
                    SerialRun("fw.bin"), 1, {},
                    "brimload: --sha256 " + DASHED_SHA256 + " ignored after the port; options go before the firmware "
                    "file: brimload --sha256 " + DASHED_SHA256 + " fw.bin -COM3\n"},
        // Another firmware's: refused before the log is opened or the port touched.
        COptionCase{"sha256 of another firmware, with a log", {"--log", "a.log", "--sha256", DASHED_SHA256, "fw.bin", "-COM3"},
                    Rejection("Firmware differs : fw.bin\n"), STATUS_REJECTED, {},
                    "brimload: fw.bin: its SHA-256 is " + FW_SHA256 + " but --sha256 asks for " + DASHED_SHA256 +
                        ": not sent\n"},
        COptionCase{"sha256 in upper case of another firmware", {"--sha256=" + UpperCase(FW_SHA256), "--", "--fw.bin", "-COM3"},
                    Rejection("Firmware differs : --fw.bin\n"), STATUS_REJECTED, {},
                    "brimload: --fw.bin: its SHA-256 is " + DASHED_SHA256 + " but --sha256 asks for " + FW_SHA256 +
                        ": not sent\n"},
        COptionCase{"sha256 too short", {"--sha256", FW_SHA256.substr(0, 63), "fw.bin", "-COM3"},
                    Rejection("Invalid SHA-256 : " + FW_SHA256.substr(0, 63) + "\n"), STATUS_REJECTED},
        COptionCase{"sha256 without its value", {"--parallel", "--sha256"}, Rejection("Missing SHA-256 : --sha256\n"),
                    STATUS_REJECTED},
        // Rejected before anything else.
        COptionCase{"unknown option", {"--bogus", "fw.bin", "-COM3"}, Rejection("Unknown option : --bogus\n"),
                    STATUS_REJECTED},
        COptionCase{"file named like an option, bare", {"--fw.bin", "-COM3"}, Rejection("Unknown option : --fw.bin\n"),
                    STATUS_REJECTED},
        COptionCase{"option with a value it does not take", {"--parallel=1", "fw.bin", "-USB"},
                    Rejection("Unknown option : --parallel=1\n"), STATUS_REJECTED, {},
                    "brimload: did you mean --parallel?\n"},
        COptionCase{"log without its file", {"--parallel", "--log"}, Rejection("Missing log file : --log\n"),
                    STATUS_REJECTED},
        COptionCase{"log joined with nothing", {"--log=", "fw.bin", "-COM3"}, Rejection("Missing log file : --log\n"),
                    STATUS_REJECTED},
        COptionCase{"log with an empty name", {"--log", "", "fw.bin", "-COM3"},
                    Rejection("Missing log file : --log\n"), STATUS_REJECTED},
        COptionCase{"parallel and watch", {"--parallel", "--watch", "fw.bin", "-USB"},
                    Rejection("Options exclude each other : --parallel --watch\n"), STATUS_REJECTED},
        COptionCase{"watch and parallel", {"--watch", "--log", "x.log", "--parallel", "fw.bin", "-USB"},
                    Rejection("Options exclude each other : --parallel --watch\n"), STATUS_REJECTED},
        COptionCase{"help among arguments", {"--help", "fw.bin", "-COM3"}, Rejection("Option taken only alone : --help\n"),
                    STATUS_REJECTED},
        COptionCase{"list among arguments", {"--list", "fw.bin", "-USB"}, Rejection("Option taken only alone : --list\n"),
                    STATUS_REJECTED},
        COptionCase{"version among arguments", {"--log", "x.log", "--version", "fw.bin", "-USB"},
                    Rejection("Option taken only alone : --version\n"), STATUS_REJECTED},
        // Too few arguments after options ask for a run: a rejection, not the
        // usage text. A sole argument keeps its old meaning.
        COptionCase{"log and the file only", {"--log", "x.log", "fw.bin"},
                    Rejection("Missing firmware file or port : fw.bin\n"), STATUS_REJECTED},
        COptionCase{"parallel and the file only", {"--parallel", "fw.bin"},
                    Rejection("Missing firmware file or port : fw.bin\n"), STATUS_REJECTED},
        COptionCase{"double dash and the file only", {"--", "fw.bin"},
                    Rejection("Missing firmware file or port : fw.bin\n"), STATUS_REJECTED},
        COptionCase{"log alone", {"--log"}, USAGE_TEXT, STATUS_OK, {}, USAGE_HINT},
        COptionCase{"parallel alone", {"--parallel"}, USAGE_TEXT, STATUS_OK, {}, USAGE_HINT},
        // The arguments' own checks come before the modes'.
        COptionCase{"parallel, bad port keyword", {"--parallel", "fw.bin", "-LPT1"},
                    Rejection("Unexpected keyword : -LPT1\n"), STATUS_REJECTED},
        COptionCase{"watch, missing file", {"--watch", "missing.bin", "-USB"}, Rejection("Invalid File : missing.bin\n"),
                    STATUS_REJECTED, {}, CannotReadMissing("missing.bin")},
        COptionCase{"single dash is a file name", {"-h", "fw.bin", "-COM3"}, Rejection("Unexpected keyword : fw.bin\n"),
                    STATUS_REJECTED},
        // The modes: USB only, every terminal.
        COptionCase{"parallel with a serial port", {"--parallel", "fw.bin", "-COM3"},
                    Rejection("Option not for a serial port : --parallel\n"), STATUS_REJECTED},
        COptionCase{"watch with a serial port", {"--watch", "--log", "x.log", "fw.bin", "-com3"},
                    Rejection("Option not for a serial port : --watch\n"), STATUS_REJECTED},
        COptionCase{"parallel with a serial number", {"--parallel", "fw.bin", "-USB", "#A1"},
                    Rejection("Option not with a serial number : --parallel\n"), STATUS_REJECTED},
        COptionCase{"watch with a serial number", {"--watch", "fw.bin", "-usb", "#A1"},
                    Rejection("Option not with a serial number : --watch\n"), STATUS_REJECTED},
        // A log that is the firmware, under its own name or another, would
        // change the firmware under way: refused before anything is sent.
        COptionCase{"log is the firmware", {"--log", "fw.bin", "fw.bin", "-COM3"},
                    Rejection("Log file is the firmware : fw.bin\n"), STATUS_REJECTED},
        COptionCase{"log is the firmware by another name", {"--log=./fw.bin", "fw.bin", "-COM3"},
                    Rejection("Log file is the firmware : ./fw.bin\n"), STATUS_REJECTED},
        COptionCase{"log is the firmware named like an option", {"--parallel", "--log", "--fw.bin", "--", "--fw.bin", "-USB"},
                    Rejection("Log file is the firmware : --fw.bin\n"), STATUS_REJECTED}),
    CaseName);

TEST(RunOptionsHelp, HelpNamesTheLogAndHowToGiveAFileNamedLikeAnOption) {
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"--help"};
  const CProcessResult result = RunProcess(spec);
  EXPECT_EQ(result.m_nExitStatus, STATUS_OK);
  // After the usage text, before the notes on this system.
  const size_t nOptions = result.m_strStdout.find(" Options, before the firmware file:\n");
  ASSERT_NE(nOptions, std::string::npos) << result.m_strStdout;
  EXPECT_EQ(result.m_strStdout.rfind(USAGE_TEXT.substr(0, USAGE_TEXT.find("Hit <Enter>")), 0), 0u);
  EXPECT_LT(nOptions, result.m_strStdout.find(" On this system:"));
  for (const char* pszNote : {"--log FILE", "--log=FILE", "./--name", "--parallel", "--watch"})
    EXPECT_NE(result.m_strStdout.find(pszNote, nOptions), std::string::npos) << pszNote;
}

// A mode or a log refused once the package is built: the package goes, as
// with any rejected argument. A log that is one of the images, or the package
// itself, is refused, by any name.
TEST(RunOptionsPackage, RefusedModeRemovesTheBuiltPackage) {
  CTempFolder folder;
  folder.WriteFile("fw.bin", std::vector<uint8_t>{0xFF});
  folder.WriteFile("System1.bin", std::vector<uint8_t>{1});
  folder.WriteFile("System2.bin", std::vector<uint8_t>{2});
  struct CRefusal {
    std::vector<std::string> arguments;
    std::string strMessage;  // on standard output; empty: not looked at
  };
  for (const CRefusal& refusal :
       {CRefusal{{"--parallel", "fw.bin", "-COM3"}, ""}, CRefusal{{"--watch", "fw.bin", "-USB", "#1"}, ""},
        CRefusal{{"--log", "System1.bin", "fw.bin", "-COM3"}, "Log file is an image : System1.bin\n"},
        CRefusal{{"--parallel", "--log", "./System2.bin", "fw.bin", "-USB"}, "Log file is an image : ./System2.bin\n"},
        CRefusal{{"--log", "temp5424", "fw.bin", "-COM3"}, "Log file is the package : temp5424\n"},
        // With its images beside it the package is sent: the file's own digest is not its.
        CRefusal{{"--sha256", ReferenceSha256({0xFF}), "fw.bin", "-COM3"}, "Firmware differs : fw.bin\n"}}) {
    CProcessSpec spec;
    spec.m_strBinary = BRIMLOAD_BINARY;
    spec.m_arguments = refusal.arguments;
    spec.m_strWorkingFolder = folder.Path();
    spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
    const CProcessResult result = RunProcess(spec);
    EXPECT_EQ(result.m_nExitStatus, STATUS_REJECTED) << result.Describe();
    EXPECT_NE(result.m_strStderr.find("brimload: package "), std::string::npos) << "no package was built";
    if (!refusal.strMessage.empty()) {
      EXPECT_EQ(result.m_strStdout, Rejection(refusal.strMessage)) << result.Describe();
    }
    EXPECT_EQ(folder.PackageNames(), std::vector<std::string>{});
  }
}

}  // namespace
