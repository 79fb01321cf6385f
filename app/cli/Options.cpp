#include "app/cli/Options.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/cli/ExitStatus.h"
#include "app/screen/RunReport.h"
#include "link/TerminalLink.h"
#include "platform/Console.h"

namespace {

// The KT-7R terminals on USB, numbered as -USB counts them, each with the text
// that -USB #... takes to choose it.
int ListUsbTerminals(CHidBus& bus) {
  CTerminalLink link(bus);
  link.EnumerateTerminals();
  const std::vector<CTerminalInfo> terminals = link.GetTerminals();
  const std::vector<CUnopenedTerminal> unopened = link.GetUnopenedTerminals();
  // Those it could not open have no number -USB counts them by: standard error only.
  ReportUnopenedTerminals(unopened);
  if (terminals.empty()) {
    if (unopened.empty()) ReportNoUsbTerminal();
    return EXIT_FATAL;
  }
  for (size_t i = 0; i < terminals.size(); ++i)
    std::printf("%zu  %s  #%s\n", i + 1, terminals[i].m_strDescription.c_str(), terminals[i].m_strSerial.c_str());
  return EXIT_OK;
}

}  // namespace

bool RunOption(const char* pszArgument, CHidBus& bus, int& nExitStatus, const std::string& strProgram) {
  if (std::strcmp(pszArgument, "--help") == 0 || std::strcmp(pszArgument, "-h") == 0) {
    PrintUsageText();
    std::printf("%s", UsageSynopsis(strProgram).c_str());
    std::printf("%s", OptionHelpNotes());
    std::printf("%s", PlatformHelpNotes());
    nExitStatus = EXIT_OK;
  } else if (std::strcmp(pszArgument, "--version") == 0) {
    std::printf("brimload %s\n", BRIMLOAD_VERSION_TEXT);
    nExitStatus = EXIT_OK;
  } else if (std::strcmp(pszArgument, "--list") == 0) {
    nExitStatus = ListUsbTerminals(bus);
  } else {
    return false;
  }
  std::fflush(stdout);
  return true;
}
