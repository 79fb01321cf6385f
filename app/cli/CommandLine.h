#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "link/PortKinds.h"

constexpr size_t PORT_KEYWORD_SIZE = 28;

// One row of the port keyword table; a row with nKind 0 ends the table.
struct PORTKEYWORD {
  int32_t nKind;
  char szKeyword[PORT_KEYWORD_SIZE];
};

extern const PORTKEYWORD g_aPortKeywords[];

// The program's version, as the usage text shows it.
constexpr const char* BRIMLOAD_VERSION_TEXT = "2.01";

// Prints the usage text and the Enter prompt (the caller then waits for Enter).
void PrintUsage();
// The usage text alone.
void PrintUsageText();
// The help text's synopsis, naming the program as it was started.
std::string UsageSynopsis(const std::string& strProgram);
// Lines the help text adds about the options before the firmware file.
const char* OptionHelpNotes();

class CRunStop;
struct CRunPlan;

// The longest text the command line takes (a file name, a port text, a serial
// number, the package's path) is one byte less.
constexpr size_t TEXT_BUFFER_SIZE = 256;

// Checks the arguments (what follows the options) and fills the plan, keeping
// its options, building the firmware package when the companion images lie
// beside the firmware file, and taking --serial into the plan. 0 when
// accepted; 1 when rejected, after the failure has been shown, the package
// deleted and Enter waited for. typedOptions, the options as typed, shape the
// hints on standard error that show how a refused command was meant.
int ParseArguments(int argc, char* argv[], CRunPlan& plan, CRunStop& stop,
                   const std::vector<std::string>& typedOptions = {});

// The number of a serial port text such as COM7 or com007: the value of the
// characters after the first three, 0 when there are none, -1 when one is not
// a decimal digit or the value is above 255.
int ComPortNumber(const char* pszPortText);

// The port kind that the first three characters of pszText select, or -1.
int LookupPortKeyword(const char* pszText);

// 1 when the two texts have the same length and agree up to the letter case
// of ASCII letters, else 0.
int KeywordMatches(const char* pszCandidate, const char* pszKeyword);

// Shows a rejected argument: deletes the package if one was built, prints the
// message under a line end and asks for Enter, then waits for it. Returns 1.
int PresentFailure(CRunStop& stop, const std::string& strMessage);

// Waits for the Enter key: reads one character from standard input, after
// flushing standard output so that the prompt is visible. End of input counts
// as Enter. A read that a stop key cut short ends the run as interrupted once
// the signal comes. After a stop signal nothing is waited for: the prompt is
// printed and the wait is over.
void WaitForEnter(CRunStop& stop);
