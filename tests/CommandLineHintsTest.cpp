// The command line's later additions with the real program: --serial, --bell,
// --serve, --sha256, too few arguments after options, and the hints on standard error that show
// how a refused command was meant. Standard output keeps the historical
// messages byte for byte, and no row sends anything: the serial port each row
// could reach is a pseudo-terminal that must receive nothing. Then the
// suggestion of the option that was meant, on its own.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "app/cli/CommandHints.h"
#include "support/ProcessRunner.h"
#include "support/PtyPeer.h"
#include "support/ReferenceSha256.h"
#include "support/TempFolder.h"
#include "support/UsageText.h"

namespace {

// Exit statuses as the rows pin them: a refused command line ends with 2, a run that began its
// download and then failed ends with 1, and printing the usage or help counts as success with 0.
constexpr int STATUS_OK = 0;
constexpr int STATUS_FAILED = 1;
constexpr int STATUS_REJECTED = 2;
// Upper limit for one run of the program, so that a run which waits for something fails its row
// instead of blocking the whole suite.
constexpr int RUN_TIMEOUT_MS = 20000;

// Builds the complete standard output of a refused command. The message must end in its own
// newline, or the dashed rule would join it: Rejection("Invalid port : 65536\n") gives an empty
// line, that message, the rule and the failure line.
std::string Rejection(const std::string& strMessage) {
  return "\n" + strMessage + "------------------------------------------\nFailure !!! - Hit <Enter> to continue.\n";
}

// Every row runs in a folder holding fw.bin and the folder fwdir, with COM3 a
// pseudo-terminal that nothing answers on.
struct CHintCase {
  // Serves both as the printed form of the row and, through CaseName, as its test name, so it must
  // stay unique once punctuation and spaces have become underscores.
  const char* pszWhat;
  // What follows the program name, one element per argument. No shell splits or unquotes these, so
  // "#0042" arrives as it is written here.
  std::vector<std::string> arguments;
  // Usually STATUS_REJECTED. The two exceptions are the lone "-list", which prints the usage and
  // ends with 0, and the folder given as firmware, which fails only after the download was
  // announced.
  int nExpectedStatus;
  // Messages quote the offending argument as typed, such as -usb in lower case. A pair of
  // excluding options has a fixed order instead: "--serial=0042 --watch" is reported as "--watch
  // --serial".
  std::string strExpectedStdout;  // exact
  // Empty means that nothing at all may appear there, so a row without a hint also proves that no
  // hint is shown. Where two hints apply, the one about dashes comes before the reason the file
  // could not be read.
  std::string strExpectedStderr;  // exact
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// CHintCase. Without it a failing row would be printed as a dump of the struct's bytes.
void PrintTo(const CHintCase& row, std::ostream* pOut) { *pOut << row.pszWhat; }

// gtest accepts only letters, digits and underscores in a parameter name, so "one-dash log with
// its value" becomes "one_dash_log_with_its_value".
std::string CaseName(const testing::TestParamInfo<CHintCase>& info) {
  std::string strName;
  // The cast matters because isalnum is undefined for negative values, which a plain char can
  // hold.
  for (const char* p = info.param.pszWhat; *p != '\0'; ++p) strName += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return strName;
}

class CommandLineHintsTest : public testing::TestWithParam<CHintCase> {};

TEST_P(CommandLineHintsTest, ShowsTheMessageTheHintAndSendsNothing) {
  const CHintCase& row = GetParam();
  CTempFolder folder;
  // The file has to exist so that rows naming fw.bin are refused for their arguments and not
  // because the file is missing.
  folder.WriteFile("fw.bin", std::vector<uint8_t>{0xFF});
  folder.MakeFolder("fwdir");
  // Number 3 matches the -COM3 of the rows and the variable BRIMLOAD_COM3 below. The object must
  // live until the run is over, since the program is given the path of its slave end.
  CPtyPeer terminal(3);
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = row.arguments;
  // Relative names in the rows, such as fw.bin, fwdir and a.log, resolve here, so any stray output
  // lands in the temporary folder where the last check looks for it.
  spec.m_strWorkingFolder = folder.Path();
  spec.m_environment = {"BRIMLOAD_COM3=" + terminal.SlavePath()};
  spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
  const CProcessResult result = RunProcess(spec);
  // Stops the row here, because the output of a run that was cut short would only add misleading
  // differences to the comparisons below.
  ASSERT_FALSE(result.m_bTimedOut) << result.Describe();
  EXPECT_EQ(result.m_strStdout, row.strExpectedStdout);
  EXPECT_EQ(result.m_strStderr, row.strExpectedStderr);
  EXPECT_EQ(result.m_nExitStatus, row.nExpectedStatus);
  // Read after the program has ended, so the check covers the whole run and not just its start.
  EXPECT_TRUE(terminal.ReadUntilQuiet(100).empty()) << "the serial port was written to";
  // Neither a log nor a package was made.
  for (const char* pszName : {"a.log", "x.log", "temp5424"}) EXPECT_FALSE(folder.Exists(pszName)) << pszName;
}

const std::string LONG_SERIAL(256, 's');
// The digest of each row's fw.bin, and one of other bytes.
const std::string FW_SHA256 = ReferenceSha256({0xFF});
const std::string OTHER_SHA256 = ReferenceSha256({0xFE});

INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineHintsTest,
    testing::Values(
        // --serial: the checks of its value and of what goes with it.
        CHintCase{"serial without its value", {"--log", "x.log", "--serial"}, STATUS_REJECTED,
                  Rejection("Missing serial number : --serial\n"), ""},
        CHintCase{"serial joined with nothing", {"--serial=", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Missing serial number : --serial\n"), ""},
        CHintCase{"serial that is a lone hash", {"--serial", "#", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Missing serial number : --serial\n"), ""},
        CHintCase{"serial of 256 bytes", {"--serial", LONG_SERIAL, "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Serial number too long : --serial\n"), ""},
        CHintCase{"serial with a serial port", {"--serial", "0042", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Option not for a serial port : --serial\n"), ""},
        CHintCase{"serial and a hash serial that differs", {"--serial", "0042", "fw.bin", "-USB", "#0043"},
                  STATUS_REJECTED, Rejection("Serial numbers differ : --serial 0042 #0043\n"), ""},
        CHintCase{"serial with parallel", {"--parallel", "--serial", "0042", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Options exclude each other : --parallel --serial\n"), ""},
        CHintCase{"serial with watch", {"--serial=0042", "--watch", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Options exclude each other : --watch --serial\n"), ""},
        CHintCase{"bell with a serial port", {"--bell", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Option not for a serial port : --bell\n"), ""},
        // --serve: a station's page, on a port that is one.
        CHintCase{"serve without a station", {"--serve", "8080", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Option only with --parallel or --watch : --serve\n"), ""},
        CHintCase{"serve on a port out of range", {"--watch", "--serve", "65536", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid port : 65536\n"), ""},
        CHintCase{"serve took the firmware file", {"--parallel", "--serve", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid port : fw.bin\n"), ""},
        CHintCase{"serve on an IPv6 address without brackets", {"--watch", "--serve=::1:8080", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("IPv6 address not in brackets : ::1:8080\n"), ""},
        CHintCase{"serve without an address before the colon", {"--watch", "--serve=:8080", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Missing address : :8080\n"), ""},
        // --finish-within: a station's bound, whole seconds from 1 to a day.
        CHintCase{"finish-within without a station", {"--finish-within", "60", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Option only with --parallel or --watch : --finish-within\n"), ""},
        CHintCase{"finish-within with a serial port", {"--log", "x.log", "--finish-within=5", "fw.bin", "-COM3"},
                  STATUS_REJECTED, Rejection("Option only with --parallel or --watch : --finish-within\n"), ""},
        CHintCase{"finish-within of nought", {"--watch", "--finish-within", "0", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid seconds : 0\n"), ""},
        CHintCase{"finish-within beyond a day", {"--parallel", "--finish-within=86401", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid seconds : 86401\n"), ""},
        CHintCase{"finish-within of a fraction", {"--watch", "--finish-within", "1.5", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid seconds : 1.5\n"), ""},
        CHintCase{"finish-within negative", {"--watch", "--finish-within=-5", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid seconds : -5\n"), ""},
        CHintCase{"finish-within of many digits", {"--watch", "--finish-within", "0000060", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid seconds : 0000060\n"), ""},
        CHintCase{"finish-within joined with nothing", {"--watch", "--finish-within=", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Missing seconds : --finish-within\n"), ""},
        CHintCase{"finish-within without its value", {"--log", "x.log", "--watch", "--finish-within"}, STATUS_REJECTED,
                  Rejection("Missing seconds : --finish-within\n"), ""},
        CHintCase{"finish-within took the firmware file", {"--parallel", "--finish-within", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid seconds : fw.bin\n"), ""},
        CHintCase{"finish-within after the port", {"fw.bin", "-USB", "--finish-within", "60"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : --finish-within\n"),
                  "brimload: options go before the firmware file: brimload --finish-within 60 fw.bin -USB\n"},
        CHintCase{"finish-within misspelt", {"--watch", "--finish-withn=60", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Unknown option : --finish-withn=60\n"), "brimload: did you mean --finish-within?\n"},
        // --sha256: 64 hexadecimal digits, and the digest of what is sent.
        CHintCase{"sha256 without its value", {"--log", "x.log", "--sha256"}, STATUS_REJECTED,
                  Rejection("Missing SHA-256 : --sha256\n"), ""},
        CHintCase{"sha256 joined with nothing", {"--sha256=", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Missing SHA-256 : --sha256\n"), ""},
        CHintCase{"sha256 empty", {"--sha256", "", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Missing SHA-256 : --sha256\n"), ""},
        CHintCase{"sha256 too short", {"--sha256", FW_SHA256.substr(1), "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Invalid SHA-256 : " + FW_SHA256.substr(1) + "\n"), ""},
        CHintCase{"sha256 of 65 digits", {"--sha256=" + FW_SHA256 + "0", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Invalid SHA-256 : " + FW_SHA256 + "0\n"), ""},
        CHintCase{"sha256 not hexadecimal", {"--sha256", "g" + FW_SHA256.substr(1), "fw.bin", "-COM3"},
                  STATUS_REJECTED, Rejection("Invalid SHA-256 : g" + FW_SHA256.substr(1) + "\n"), ""},
        CHintCase{"sha256 with a space", {"--sha256", FW_SHA256.substr(1) + " ", "fw.bin", "-COM3"},
                  STATUS_REJECTED, Rejection("Invalid SHA-256 : " + FW_SHA256.substr(1) + " \n"), ""},
        CHintCase{"sha256 took the firmware file", {"--sha256", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Invalid SHA-256 : fw.bin\n"), ""},
        CHintCase{"sha256 and a file without its port", {"--sha256", FW_SHA256, "-COM3"}, STATUS_REJECTED,
                  Rejection("Missing firmware file or port : -COM3\n"), ""},
        CHintCase{"sha256 of another firmware", {"--sha256", OTHER_SHA256, "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Firmware differs : fw.bin\n"),
                  "brimload: fw.bin: its SHA-256 is " + FW_SHA256 + " but --sha256 asks for " + OTHER_SHA256 +
                      ": not sent\n"},
        CHintCase{"sha256 option after the port", {"fw.bin", "-USB", "--sha256", FW_SHA256}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : --sha256\n"),
                  "brimload: options go before the firmware file: brimload --sha256 " + FW_SHA256 + " fw.bin -USB\n"},
        CHintCase{"sha256 misspelt", {"--sha265=" + FW_SHA256, "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Unknown option : --sha265=" + FW_SHA256 + "\n"), "brimload: did you mean --sha256?\n"},
        // --station: a name a label, a file and a log reader take as it is.
        CHintCase{"station without its value", {"--watch", "--log", "x.log", "--station"}, STATUS_REJECTED,
                  Rejection("Missing station name : --station\n"), ""},
        CHintCase{"station joined with nothing", {"--watch", "--station=", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Missing station name : --station\n"), ""},
        CHintCase{"station name with a space", {"--watch", "--station", "a b", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid station name : a b\n"), ""},
        CHintCase{"station name with a quote", {"--parallel", "--station=line\"3", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid station name : line\"3\n"), ""},
        CHintCase{"station name with a slash", {"--watch", "--station", "hall/3", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid station name : hall/3\n"), ""},
        CHintCase{"station name of 65 characters", {"--watch", "--station", std::string(65, 'n'), "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid station name : " + std::string(65, 'n') + "\n"), ""},
        CHintCase{"station name not ASCII", {"--watch", "--station", "caf\xc3\xa9", "fw.bin", "-USB"},
                  STATUS_REJECTED, Rejection("Invalid station name : caf\xc3\xa9\n"), ""},
        CHintCase{"station without a station mode", {"--station", "line-3", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Option only with --parallel or --watch : --station\n"), ""},
        CHintCase{"station with a serial port", {"--log", "x.log", "--station=line-3", "fw.bin", "-COM3"},
                  STATUS_REJECTED, Rejection("Option only with --parallel or --watch : --station\n"), ""},
        CHintCase{"station took the firmware file", {"--watch", "--station", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Missing firmware file or port : -USB\n"),
                  "brimload: --station took fw.bin as the station name; give the station name first: "
                  "brimload --watch --station NAME fw.bin -USB\n"},
        // Too few arguments after options; the option that took the firmware file.
        CHintCase{"log took the firmware file", {"--log", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Missing firmware file or port : -USB\n"),
                  "brimload: --log took fw.bin as the log file; give the log file first: "
                  "brimload --log LOG fw.bin -USB\n"},
        CHintCase{"serial took the firmware file", {"--bell", "--serial", "fw.bin", "-usb"}, STATUS_REJECTED,
                  Rejection("Missing firmware file or port : -usb\n"),
                  "brimload: --serial took fw.bin as the serial number; give the serial number first: "
                  "brimload --bell --serial SERIAL fw.bin -usb\n"},
        CHintCase{"options and nothing after them", {"--log", "x.log", "--bell"}, STATUS_REJECTED,
                  Rejection("Missing firmware file or port : --bell\n"), ""},
        CHintCase{"options and a file without its port", {"--log", "x.log", "fw.bin"}, STATUS_REJECTED,
                  Rejection("Missing firmware file or port : fw.bin\n"), ""},
        // Options after the firmware file.
        CHintCase{"option after the port", {"fw.bin", "-USB", "--parallel"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : --parallel\n"),
                  "brimload: options go before the firmware file: brimload --parallel fw.bin -USB\n"},
        CHintCase{"option in the port's place", {"--log", "a.log", "fw.bin", "--watch", "-USB"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : --watch\n"),
                  "brimload: options go before the firmware file: brimload --log a.log --watch fw.bin -USB\n"},
        CHintCase{"serial option after the port", {"fw.bin", "-USB", "--serial", "0042"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : --serial\n"),
                  "brimload: options go before the firmware file: brimload --serial 0042 fw.bin -USB\n"},
        CHintCase{"option before a hash serial, quoted in the hint", {"fw.bin", "--bell", "-USB", "#0042"},
                  STATUS_REJECTED, Rejection("Unexpected keyword : --bell\n"),
                  "brimload: options go before the firmware file: brimload --bell fw.bin -USB '#0042'\n"},
        // One dash for a long option.
        CHintCase{"one-dash long option first", {"-parallel", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : fw.bin\n"),
                  "brimload: -parallel: long options take two dashes: --parallel\n"},
        CHintCase{"one-dash long option after the port", {"fw.bin", "-USB", "-watch"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : -watch\n"),
                  "brimload: -watch: long options take two dashes: --watch\n"},
        CHintCase{"one-dash log with its value", {"-log=a.log", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : fw.bin\n"),
                  "brimload: -log=a.log: long options take two dashes: --log=a.log\n"},
        CHintCase{"one-dash long option alone", {"-list"}, STATUS_OK, USAGE_TEXT,
                  "brimload: -list: long options take two dashes: --list\n" + USAGE_HINT},
        CHintCase{"one dash and no option name", {"-x", "fw.bin", "-COM3"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : fw.bin\n"), ""},
        // A misspelt option: the one meant, when one is near.
        CHintCase{"parallel misspelt", {"--paralel", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Unknown option : --paralel\n"), "brimload: did you mean --parallel?\n"},
        CHintCase{"watch misspelt", {"--wach", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Unknown option : --wach\n"), "brimload: did you mean --watch?\n"},
        CHintCase{"serial misspelt with its value", {"--seriall=0042", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Unknown option : --seriall=0042\n"), "brimload: did you mean --serial?\n"},
        CHintCase{"misspelt after the port", {"fw.bin", "-USB", "--bel"}, STATUS_REJECTED,
                  Rejection("Unexpected keyword : --bel\n"), "brimload: did you mean --bell?\n"},
        CHintCase{"nothing near", {"--bogus", "fw.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Unknown option : --bogus\n"), ""},
        // A firmware file that cannot be read: the system's reason, and no
        // terminal contacted.
        CHintCase{"missing firmware", {"--bell", "missing.bin", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid File : missing.bin\n"), CannotReadMissing("missing.bin")},
        CHintCase{"missing firmware after one-dash option", {"-bell", "-USB"}, STATUS_REJECTED,
                  Rejection("Invalid File : -bell\n"),
                  "brimload: -bell: long options take two dashes: --bell\n" + CannotReadMissing("-bell")},
        CHintCase{"folder as the firmware", {"fwdir", "-COM3"}, STATUS_FAILED,
                  "\nStart to download file:fwdir\n\nFailure !!! - Upgrade fail!!\nHit <Enter> to continue.\n",
                  "brimload: fwdir is a folder, not a regular file\n"},
        // With --sha256 too: what cannot be read has no digest to differ.
        CHintCase{"folder as the firmware with sha256", {"--sha256", FW_SHA256, "fwdir", "-COM3"}, STATUS_FAILED,
                  "\nStart to download file:fwdir\n\nFailure !!! - Upgrade fail!!\nHit <Enter> to continue.\n",
                  "brimload: fwdir is a folder, not a regular file\n"}),
    CaseName);

TEST(CommandLineHelp, FitsEightyColumnsAndNamesEveryOptionAndTheProgram) {
  CProcessSpec spec;
  spec.m_strBinary = BRIMLOAD_BINARY;
  spec.m_arguments = {"--help"};
  spec.m_nTimeoutMs = RUN_TIMEOUT_MS;
  const CProcessResult result = RunProcess(spec);
  ASSERT_EQ(result.m_nExitStatus, STATUS_OK) << result.Describe();
  const std::string& strHelp = result.m_strStdout;
  // The historical block, unchanged, comes first.
  EXPECT_EQ(strHelp.rfind(USAGE_TEXT.substr(0, USAGE_TEXT.find("Hit <Enter>")), 0), 0u);
  size_t nStart = 0;
  while (nStart < strHelp.size()) {
    const size_t nEnd = strHelp.find('\n', nStart);
    const std::string strLine = strHelp.substr(nStart, nEnd - nStart);
    EXPECT_LE(strLine.size(), 79u) << strLine;
    if (nEnd == std::string::npos) break;
    nStart = nEnd + 1;
  }
  for (const char* pszOption : {"--parallel", "--watch", "--log", "--serial SERIAL", "--serial=SERIAL", "--bell", "--serve [ADDRESS:]PORT",
                                "--finish-within SECONDS", "--finish-within=SECONDS", "--sha256 HEX", "--sha256=HEX",
                                "--list", "--version", "--help", "   --   "}) {
    EXPECT_NE(strHelp.find(pszOption), std::string::npos) << pszOption;
  }
  // The options' notes read on a terminal of 60 columns.
  const size_t nOptions = strHelp.find(" Options, before the firmware file:\n");
  const size_t nPlatform = strHelp.find(" On this system:");
  ASSERT_NE(nOptions, std::string::npos);
  ASSERT_NE(nPlatform, std::string::npos);
  for (size_t nLine = nOptions; nLine < nPlatform;) {
    const size_t nEnd = strHelp.find('\n', nLine);
    EXPECT_LE(nEnd - nLine, 60u) << strHelp.substr(nLine, nEnd - nLine);
    nLine = nEnd + 1;
  }
  // The synopsis names the program as it was started, and quotes '#SERIAL'.
  for (const char* pszLine : {"   brimload [OPTION]... FILE -COMn\n", "   brimload [OPTION]... --serial SERIAL FILE -USB\n",
                              "'#SERIAL'"}) {
    EXPECT_NE(strHelp.find(pszLine), std::string::npos) << pszLine;
  }
}

// The unit under the hints: the edit distance and the option it suggests.
TEST(SuggestLongOption, NamesTheNearOptionAndNoneWhenNothingIsNear) {
  EXPECT_EQ(EditDistance("", ""), 0u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("ab", "ba"), 1u);         // a swap is one edit
  EXPECT_EQ(EditDistance("--wacth", "--watch"), 1u);
  EXPECT_EQ(EditDistance("ca", "abc"), 3u);        // optimal string alignment: no edit of a swapped pair

  struct CSuggestion {
    const char* pszTyped;
    const char* pszExpected;
  };
  for (const CSuggestion& c : {CSuggestion{"--paralel", "--parallel"}, CSuggestion{"--parralel", "--parallel"},
                               CSuggestion{"--PARALLEL", "--parallel"}, CSuggestion{"--parallel=1", "--parallel"},
                               CSuggestion{"--wach", "--watch"}, CSuggestion{"--wacth", "--watch"},
                               CSuggestion{"--seriall", "--serial"}, CSuggestion{"--serail=0042", "--serial"},
                               CSuggestion{"--lo", "--log"}, CSuggestion{"--verison", "--version"},
                               CSuggestion{"--hlep", "--help"}, CSuggestion{"--bel", "--bell"},
                               CSuggestion{"--finish-withn", "--finish-within"},
                               CSuggestion{"--finnish-within=9", "--finish-within"},
                               CSuggestion{"--bogus", ""}, CSuggestion{"--fw.bin", ""}, CSuggestion{"--", ""},
                               CSuggestion{"--paralllllel", ""}, CSuggestion{"", ""}}) {
    EXPECT_EQ(SuggestLongOption(c.pszTyped), c.pszExpected) << c.pszTyped;
  }
}

TEST(SuggestLongOption, OneDashFormsAndRunOptionsAreKnownByName) {
  EXPECT_EQ(OneDashLongOption("-parallel"), "--parallel");
  EXPECT_EQ(OneDashLongOption("-serial=0042"), "--serial");
  EXPECT_EQ(OneDashLongOption("-h"), "");
  EXPECT_EQ(OneDashLongOption("-USB"), "");
  EXPECT_EQ(OneDashLongOption("--parallel"), "");
  EXPECT_EQ(OneDashLongOption("parallel"), "");
  EXPECT_TRUE(IsRunOption("--log=a.log"));
  EXPECT_TRUE(IsRunOption("--bell"));
  EXPECT_TRUE(IsRunOption("--finish-within=60"));
  EXPECT_TRUE(IsRunOption("--sha256=00"));
  EXPECT_FALSE(IsRunOption("--bell=1"));   // takes no value
  EXPECT_FALSE(IsRunOption("--list"));     // only alone
  EXPECT_FALSE(IsRunOption("--paralel"));
}

TEST(SuggestLongOption, ProgramNameIsTheLastPartOfItsPath) {
  EXPECT_EQ(ProgramName("/usr/bin/brimload"), "brimload");
  // Both kinds of slash separate folders, and the .EXE ending is dropped even in upper case.
  EXPECT_EQ(ProgramName("C:\\Tools\\brimload.EXE"), "brimload");
  // A renamed program keeps the name it was started by, so the commands shown to the user can be
  // typed as they stand.
  EXPECT_EQ(ProgramName("./bl"), "bl");
  // An empty or null path falls back to the fixed name, so a hint still has a program name to
  // show.
  EXPECT_EQ(ProgramName(""), "brimload");
  EXPECT_EQ(ProgramName(nullptr), "brimload");
}

}  // namespace
