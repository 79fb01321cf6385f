#include "app/cli/CommandHints.h"

#include <algorithm>
#include <cstring>

#include "app/cli/CommandLine.h"
#include "platform/ConsoleLines.h"

namespace {

// Every long option, run options first; the order breaks ties between suggestions.
constexpr const char* LONG_OPTIONS[] = {"--parallel", "--watch",  "--log",  "--serial",  "--bell",
                                        "--serve",    "--finish-within", "--sha256", "--station",
                                        "--list",     "--version", "--help"};
constexpr size_t RUN_OPTION_COUNT = 9;
constexpr size_t SUGGESTION_DISTANCE_MAX = 2;
constexpr const char* OPTION_LOG = "--log";
constexpr const char* OPTION_SERIAL = "--serial";
constexpr const char* OPTION_SERVE = "--serve";
constexpr const char* OPTION_FINISH_WITHIN = "--finish-within";
constexpr const char* OPTION_SHA256 = "--sha256";
constexpr const char* OPTION_STATION = "--station";

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The option's name: the text before any '='.
std::string NameOf(const std::string& strArgument) { return strArgument.substr(0, strArgument.find('=')); }

bool IsLongOption(const std::string& strName) {
  return std::any_of(std::begin(LONG_OPTIONS), std::end(LONG_OPTIONS),
                     [&](const char* pszOption) { return strName == pszOption; });
}

// Whether the option takes the next argument as its value.
bool TakesValue(const std::string& strArgument) {
  return strArgument == OPTION_LOG || strArgument == OPTION_SERIAL || strArgument == OPTION_SERVE ||
         strArgument == OPTION_FINISH_WITHIN || strArgument == OPTION_SHA256 || strArgument == OPTION_STATION;
}

bool IsPortText(const std::string& strArgument) {
  // The lookup reads three characters after the dash, in any letter case, so "-COM7" and "-usb"
  // both pass.
  return strArgument.size() > 1 && strArgument[0] == '-' && LookupPortKeyword(strArgument.c_str() + 1) != -1;
}

// A word as a POSIX shell reads it back: quoted when it holds anything but
// plain characters (a leading '#' would begin a comment).
std::string ShellWord(const std::string& strWord) {
  // An empty word is not plain: it comes out as '' and so stays visible as an argument.
  const bool bPlain = !strWord.empty() && std::all_of(strWord.begin(), strWord.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_./:=@%+,-", c) != nullptr;
  });
  if (bPlain) return strWord;
  std::string strQuoted = "'";
  // A single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  for (char c : strWord) strQuoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return strQuoted + "'";
}

std::string CommandText(const std::string& strProgram, const std::vector<std::string>& words) {
  std::string strText = ShellWord(strProgram);
  for (const std::string& strWord : words) strText.append(" ").append(ShellWord(strWord));
  return strText;
}

// The run options among the arguments, their values with them, into moved;
// the rest into others.
void SplitRunOptions(const std::vector<std::string>& arguments, std::vector<std::string>& moved,
                     std::vector<std::string>& others) {
  // Order is kept within both lists. From fw.bin -USB --log x.log --bell, moved gets --log x.log
  // --bell and others gets fw.bin -USB.
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (!IsRunOption(arguments[i])) {
      others.push_back(arguments[i]);
      continue;
    }
    moved.push_back(arguments[i]);
    // The value is taken along unexamined, so one that looks like an option still stays with its
    // owner. A value option at the very end moves alone.
    if (TakesValue(arguments[i]) && i + 1 < arguments.size()) moved.push_back(arguments[++i]);
  }
}

// The options followed by the moved ones and then the others.
std::vector<std::string> Joined(const std::vector<std::string>& options, const std::vector<std::string>& moved,
                                const std::vector<std::string>& others) {
  std::vector<std::string> words = options;
  words.insert(words.end(), moved.begin(), moved.end());
  words.insert(words.end(), others.begin(), others.end());
  return words;
}

// --log, --serial or --station, given last and apart from its value, took what was meant
// as the firmware file: the port follows it at once.
std::string SwallowedFileHint(const CTypedCommand& command) {
  const std::vector<std::string>& options = command.m_options;
  if (options.size() < 2 || !TakesValue(options[options.size() - 2])) return std::string();
  if (command.m_arguments.empty() || !IsPortText(command.m_arguments[0])) return std::string();
  const std::string& strOption = options[options.size() - 2];
  // A file is never a port, a number of seconds nor a digest: rejected as such.
  if (strOption == OPTION_SERVE || strOption == OPTION_FINISH_WITHIN || strOption == OPTION_SHA256)
    return std::string();
  const std::string& strValue = options.back();
  const bool bLog = strOption == OPTION_LOG;
  const bool bStation = strOption == OPTION_STATION;
  const char* pszWhat = bLog ? "the log file" : bStation ? "the station name" : "the serial number";
  std::vector<std::string> words(options.begin(), options.end() - 1);
  words.push_back(bLog ? "LOG" : bStation ? "NAME" : "SERIAL");
  words.push_back(strValue);
  words.insert(words.end(), command.m_arguments.begin(), command.m_arguments.end());
  return strOption + " took " + strValue + " as " + pszWhat + "; give " + pszWhat +
         " first: " + CommandText(command.m_strProgram, words);
}

}  // namespace

size_t EditDistance(const std::string& strA, const std::string& strB) {
  const size_t nRows = strA.size() + 1;
  const size_t nColumns = strB.size() + 1;
  // At(i, j) is the cost of turning the first i characters of strA into the first j of strB, kept
  // row by row in one vector. Each cell needs up to two earlier rows, which the loop order has
  // filled by then.
  std::vector<size_t> anCost(nRows * nColumns);
  auto At = [&](size_t i, size_t j) -> size_t& { return anCost[i * nColumns + j]; };
  // Against an empty text, the cost is the other text's length.
  for (size_t i = 0; i < nRows; ++i) At(i, 0) = i;
  for (size_t j = 0; j < nColumns; ++j) At(0, j) = j;
  for (size_t i = 1; i < nRows; ++i) {
    for (size_t j = 1; j < nColumns; ++j) {
      const size_t nChange = strA[i - 1] == strB[j - 1] ? 0 : 1;
      size_t nBest = std::min({At(i - 1, j) + 1, At(i, j - 1) + 1, At(i - 1, j - 1) + nChange});
      // Two crossed neighbours cost one edit on top of the texts before them. "--lgo" against
      // "--log" gives At(3, 3) + 1 = 1, where two changes would cost 2.
      if (i > 1 && j > 1 && strA[i - 1] == strB[j - 2] && strA[i - 2] == strB[j - 1])
        nBest = std::min(nBest, At(i - 2, j - 2) + 1);
      At(i, j) = nBest;
    }
  }
  return At(nRows - 1, nColumns - 1);
}

std::string SuggestLongOption(const std::string& strTyped) {
  std::string strName = NameOf(strTyped);
  std::transform(strName.begin(), strName.end(), strName.begin(), LowerAscii);
  const char* pszBest = nullptr;
  // Starting one above the limit makes a distance of 3 or more lose to it. The strict comparison
  // below keeps the earlier option on a tie. "--lst" is 2 from --log but 1 from --list, so --list
  // wins.
  size_t nBest = SUGGESTION_DISTANCE_MAX + 1;
  for (const char* pszOption : LONG_OPTIONS) {
    const size_t nDistance = EditDistance(strName, pszOption);
    if (nDistance < nBest) {
      nBest = nDistance;
      pszBest = pszOption;
    }
  }
  return pszBest != nullptr ? std::string(pszBest) : std::string();
}

std::string OneDashLongOption(const std::string& strArgument) {
  // At least two characters must follow the dash, so "-h" is left alone.
  if (strArgument.size() < 3 || strArgument[0] != '-' || strArgument[1] == '-') return std::string();
  const std::string strName = std::string("-").append(NameOf(strArgument));
  // Adding a dash to a port such as -COM7 gives no known option, so ports yield an empty text.
  return IsLongOption(strName) ? strName : std::string();
}

bool IsRunOption(const std::string& strArgument) {
  const std::string strName = NameOf(strArgument);
  // Only the options with a value take one joined by '='.
  if (strName != strArgument && !TakesValue(strName)) return false;
  return std::find(std::begin(LONG_OPTIONS), std::begin(LONG_OPTIONS) + RUN_OPTION_COUNT, strName) !=
         std::begin(LONG_OPTIONS) + RUN_OPTION_COUNT;
}

std::string ProgramName(const char* pszArgv0) {
  std::string strName = pszArgv0 != nullptr ? pszArgv0 : "";
  const size_t nSeparator = strName.find_last_of("/\\");
  if (nSeparator != std::string::npos) strName.erase(0, nSeparator + 1);
  const std::string strSuffix = ".exe";
  // The strict comparison keeps a file named just ".exe" from losing its whole name.
  if (strName.size() > strSuffix.size()) {
    std::string strEnd = strName.substr(strName.size() - strSuffix.size());
    std::transform(strEnd.begin(), strEnd.end(), strEnd.begin(), LowerAscii);
    if (strEnd == strSuffix) strName.resize(strName.size() - strSuffix.size());
  }
  // The name is empty for a null or empty argv[0], or for one that ends in a separator.
  return strName.empty() ? std::string("brimload") : strName;
}

std::vector<std::string> RejectionHints(const CTypedCommand& command, const std::string& strRejected) {
  std::vector<std::string> hints;
  const std::string strSwallowed = SwallowedFileHint(command);
  if (!strSwallowed.empty()) hints.push_back(strSwallowed);
  for (const std::string& strArgument : command.m_arguments) {
    const std::string strLong = OneDashLongOption(strArgument);
    if (strLong.empty()) continue;
    // The dash goes before the whole argument, so a joined value survives: -log=x is shown as
    // --log=x.
    hints.push_back(strArgument + ": long options take two dashes: -" + strArgument);
    break;  // one is enough to show the way
  }
  // Searching back from position 0 tests the start alone. An empty strRejected, used when no
  // particular argument is at fault, also returns here with the hints gathered so far.
  if (strRejected.rfind("--", 0) != 0) return hints;
  if (IsRunOption(strRejected)) {
    std::vector<std::string> moved;
    std::vector<std::string> others;
    // All the arguments are sorted, not just the refused one, so one corrected line covers every
    // misplaced option: fw.bin -USB --bell becomes --bell fw.bin -USB.
    SplitRunOptions(command.m_arguments, moved, others);
    hints.push_back("options go before the firmware file: " +
                    CommandText(command.m_strProgram, Joined(command.m_options, moved, others)));
  } else {
    const std::string strSuggestion = SuggestLongOption(strRejected);
    if (!strSuggestion.empty()) hints.push_back("did you mean " + strSuggestion + "?");
  }
  return hints;
}

std::string IgnoredOptionsHint(const CTypedCommand& command, size_t nFirstIgnored) {
  // This also keeps the iterator arithmetic below within the vector.
  if (nFirstIgnored >= command.m_arguments.size()) return std::string();
  const std::vector<std::string> used(command.m_arguments.begin(), command.m_arguments.begin() + nFirstIgnored);
  const std::vector<std::string> ignored(command.m_arguments.begin() + nFirstIgnored, command.m_arguments.end());
  std::vector<std::string> moved;
  std::vector<std::string> others;
  // Ignored words that are no run options land in others and are left out of the suggested
  // command, since the run did not use them. With fw.bin -COM7 --log x.log and nFirstIgnored 2,
  // the command shown is --log x.log fw.bin -COM7.
  SplitRunOptions(ignored, moved, others);
  if (moved.empty()) return std::string();
  std::string strMoved;
  for (const std::string& strWord : moved) strMoved.append(strMoved.empty() ? "" : " ").append(ShellWord(strWord));
  return strMoved + " ignored after the port; options go before the firmware file: " +
         CommandText(command.m_strProgram, Joined(command.m_options, moved, used));
}

std::string UsageHint(const std::string& strProgram) {
  return "usage: " + strProgram + " [OPTION]... FILE -COMn|-USB; " + strProgram + " --help for more";
}

void WriteHints(const std::vector<std::string>& hints) {
  // The hint is passed as an argument, not as the format, because it can hold typed text with a
  // '%' in it.
  for (const std::string& strHint : hints) WriteErrorLine("brimload: %s", strHint.c_str());
}
