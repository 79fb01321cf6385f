#include "app/cli/TakeCommandLine.h"

#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/CommandHints.h"
#include "app/cli/CommandLine.h"
#include "app/cli/ExitStatus.h"
#include "app/cli/Options.h"
#include "app/cli/RunOptions.h"
#include "app/cli/RunPlan.h"
#include "app/stop/RunStop.h"
#include "link/PortKinds.h"

namespace {

// What a rejection for too few arguments after the options shows: what
// followed them, or the last option when nothing did.
std::string MissingArgumentsText(const CTypedCommand& command) {
  if (command.m_arguments.empty()) return command.m_options.empty() ? std::string() : command.m_options.back();
  std::string strText;
  for (const std::string& strArgument : command.m_arguments) strText += (strText.empty() ? "" : " ") + strArgument;
  return strText;
}

// The program ends here with nStatus.
bool Ends(int nStatus, int& nExitStatus) {
  nExitStatus = nStatus;
  return false;
}

}  // namespace

bool TakeCommandLine(int argc, char* argv[], CHidBus& bus, CRunStop& stop, CRunPlan& plan, CRunFirmware& firmware,
                     int& nExitStatus) {
  nExitStatus = EXIT_OK;
  const std::string strProgram = ProgramName(argc > 0 ? argv[0] : nullptr);
  if (argc == 2 && RunOption(argv[1], bus, nExitStatus, strProgram)) return false;
  // A single argument is never taken as an option: it keeps its old meaning.
  plan = CRunPlan{};
  std::vector<char*> arguments(argv, argv + argc);
  if (argc >= 3) {
    std::string strHint;
    const std::string strRejection = TakeRunOptions(argc, argv, plan.m_options, arguments, strHint);
    if (!strRejection.empty()) {
      if (!strHint.empty()) WriteHints({strHint});
      PresentFailure(stop, strRejection);
      return Ends(EXIT_REJECTED, nExitStatus);
    }
  }
  // The usual count, of what follows the options.
  const int nArguments = static_cast<int>(arguments.size());
  const int nOptionWords = argc > 0 ? argc - nArguments : 0;
  CTypedCommand command{strProgram, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + 1 + nOptionWords),
                        std::vector<std::string>(arguments.begin() + (nArguments > 0 ? 1 : 0), arguments.end())};
  if (nArguments < 3) {
    WriteHints(RejectionHints(command, std::string()));
    // Options ask for a run: too few arguments after them is a mistake, most
    // often a --log that took the firmware file as its own.
    if (nOptionWords > 0) {
      PresentFailure(stop, "Missing firmware file or port : " + MissingArgumentsText(command) + "\n");
      return Ends(EXIT_REJECTED, nExitStatus);
    }
    PrintUsage();
    std::fflush(stdout);  // the usage text first, then its line on standard error
    WriteHints({UsageHint(strProgram)});
    stop.SetRunEnded(EXIT_OK);
    WaitForEnter(stop);
    return Ends(EXIT_OK, nExitStatus);
  }
  if (ParseArguments(nArguments, arguments.data(), plan, stop, command.m_options) != 0)
    return Ends(EXIT_REJECTED, nExitStatus);
  // After the port only a USB run's '#SERIAL' is read.
  const bool bSerialArgument = plan.m_nPortKind == PORT_USB && command.m_arguments.size() > 2;
  const std::string strIgnored = IgnoredOptionsHint(command, bSerialArgument ? 3 : 2);
  if (!strIgnored.empty()) WriteHints({strIgnored});
  std::string strModeRejection = CheckRunModes(plan);
  if (strModeRejection.empty()) strModeRejection = CheckLogPath(plan);
  if (!strModeRejection.empty()) {
    PresentFailure(stop, strModeRejection);
    return Ends(EXIT_REJECTED, nExitStatus);
  }
  const bool bLog = !plan.m_options.m_strLogPath.empty();
  const bool bServe = plan.m_options.m_nServePort >= 0;
  // What is sent is read once and held to --sha256 before the log is opened,
  // the page served or the USB bus watched: a refused firmware is a rejected
  // argument, and no terminal is touched.
  if (!TakeRunFirmware(plan, bLog || bServe, stop, firmware)) return Ends(EXIT_REJECTED, nExitStatus);
  return true;
}
