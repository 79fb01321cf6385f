#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Lines for standard error that tell how a refused command line was meant to
// be typed. Standard output and the exit status never depend on them: they are
// for a person, the historical messages are for scripts.

// The edit distance of two texts, a swap of two neighbouring characters
// counting as one edit (optimal string alignment).
size_t EditDistance(const std::string& strA, const std::string& strB);

// The long option nearest to an unknown one ("--paralel" gives "--parallel"),
// its "=value" and letter case left aside; empty when none is within two
// edits. Ties go to the option listed first.
std::string SuggestLongOption(const std::string& strTyped);

// The long option that a one-dash argument names ("-parallel" or "-log=x"
// gives "--parallel" or "--log"); empty for anything else.
std::string OneDashLongOption(const std::string& strArgument);

// Whether the argument is an option of a run ("--parallel", "--log=x", ...),
// one that may come before the firmware file among other arguments.
bool IsRunOption(const std::string& strArgument);

// The program's name as it was started: the last part of argv[0], without a
// Windows ".exe"; "brimload" when there is none.
std::string ProgramName(const char* pszArgv0);

// The command line as the user gave it, split where the options end.
struct CTypedCommand {
  std::string m_strProgram;              // ProgramName of argv[0]
  std::vector<std::string> m_options;    // the options as typed, values and "--" included
  std::vector<std::string> m_arguments;  // what followed them: the firmware file, the port, ...
};

// The hints for a command line refused on strRejected (one of its arguments,
// or empty when the arguments were too few): each line without the program's
// prefix and line end.
std::vector<std::string> RejectionHints(const CTypedCommand& command, const std::string& strRejected);

// The hint for run options that an accepted command line ignored because they
// came after the port (from nFirstIgnored on in m_arguments); empty when none.
std::string IgnoredOptionsHint(const CTypedCommand& command, size_t nFirstIgnored);

// The one line that the usage text adds on standard error.
std::string UsageHint(const std::string& strProgram);

// Writes each hint as one line on standard error, after "brimload: ".
void WriteHints(const std::vector<std::string>& hints);
