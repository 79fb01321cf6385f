#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/CommandHints.h"
#include "app/cli/CommandLine.h"
#include "app/cli/ExitStatus.h"
#include "app/cli/Options.h"
#include "app/cli/RunOptions.h"
#include "app/cli/RunPlan.h"
#include "app/record/UpgradeLog.h"
#include "app/serve/StationServer.h"
#include "app/stop/InterruptWatch.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/DownloadRun.h"
#include "app/upgrade/RunContext.h"
#include "link/BusWatcher.h"
#include "link/PortKinds.h"
#include "package/PackageFile.h"
#include "platform/ConsoleLines.h"
#include "platform/HidBus.h"
#include "platform/PlatformStartup.h"
#include "platform/ServiceNotify.h"
#include "platform/StandardDescriptors.h"

namespace {

// Opens the --log file before anything is sent: a run whose upgrades could
// not be recorded does not start.
bool OpenUpgradeLog(const std::string& strPath, CUpgradeLog& upgradeLog) {
  std::string strReason;
  if (upgradeLog.Open(strPath, strReason)) return true;
  WriteFailureLine("brimload: cannot open the log %s: %s", strPath.c_str(), strReason.c_str());
  RemoveBuiltPackage();
  return false;
}

// Takes the station page's address and port before any terminal is touched:
// a station whose page cannot be served does not start. Says where the page
// is, and that it is open to the network when it is.
bool BindStationServer(const CRunOptions& options, CStationServer& server) {
  std::string strReason;
  if (!server.Bind(strReason)) {
    WriteFailureLine("brimload: cannot serve the station page on %s port %d: %s", options.m_strServeAddress.c_str(),
                     options.m_nServePort, strReason.c_str());
    RemoveBuiltPackage();
    return false;
  }
  if (!server.IsLoopback())
    std::fprintf(stderr,
                 "brimload: warning: the station page is reachable from the network on %s: "
                 "anyone who reaches this machine can watch the station\n",
                 options.m_strServeAddress.c_str());
  std::fprintf(stderr, "brimload: station page: %s\n", server.Url().c_str());
  return true;
}

CStationServer::CSettings ServerSettings(const CRunOptions& options) {
  CStationServer::CSettings settings;
  settings.m_strAddress = options.m_strServeAddress;
  settings.m_nPort = static_cast<uint16_t>(options.m_nServePort);
  return settings;
}

// What a rejection for too few arguments after the options shows: what
// followed them, or the last option when nothing did.
std::string MissingArgumentsText(const CTypedCommand& command) {
  if (command.m_arguments.empty()) return command.m_options.empty() ? std::string() : command.m_options.back();
  std::string strText;
  for (const std::string& strArgument : command.m_arguments) strText += (strText.empty() ? "" : " ") + strArgument;
  return strText;
}

}  // namespace

int main(int argc, char* argv[]) {
  ReopenClosedStandardDescriptors();
  if (!PlatformStartup()) {
    std::fprintf(stderr, "Fatal Error: MFC initialization failed\n");
    return EXIT_FATAL;
  }
  CRunStop stop;
  // Before any other thread starts, so that every thread has the stop signals blocked.
  CInterruptWatch interruptWatch(stop);
  int nExitStatus = EXIT_OK;
  const std::string strProgram = ProgramName(argc > 0 ? argv[0] : nullptr);
  if (argc == 2 && RunOption(argv[1], SystemHidBus(), nExitStatus, strProgram)) return nExitStatus;
  // A single argument is never taken as an option: it keeps its old meaning.
  CRunPlan plan;
  std::vector<char*> arguments(argv, argv + argc);
  if (argc >= 3) {
    std::string strHint;
    const std::string strRejection = TakeRunOptions(argc, argv, plan.m_options, arguments, strHint);
    if (!strRejection.empty()) {
      if (!strHint.empty()) WriteHints({strHint});
      PresentFailure(stop, strRejection);
      return EXIT_REJECTED;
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
      return EXIT_REJECTED;
    }
    PrintUsage();
    std::fflush(stdout);  // the usage text first, then its line on standard error
    WriteHints({UsageHint(strProgram)});
    stop.SetRunEnded(EXIT_OK);
    WaitForEnter(stop);
    return EXIT_OK;
  }
  if (ParseArguments(nArguments, arguments.data(), plan, stop, command.m_options) != 0) return EXIT_REJECTED;
  // After the port only a USB run's '#SERIAL' is read.
  const bool bSerialArgument = plan.m_nPortKind == PORT_USB && command.m_arguments.size() > 2;
  const std::string strIgnored = IgnoredOptionsHint(command, bSerialArgument ? 3 : 2);
  if (!strIgnored.empty()) WriteHints({strIgnored});
  std::string strModeRejection = CheckRunModes(plan);
  if (strModeRejection.empty()) strModeRejection = CheckLogPath(plan);
  if (!strModeRejection.empty()) {
    PresentFailure(stop, strModeRejection);
    return EXIT_REJECTED;
  }
  const bool bLog = !plan.m_options.m_strLogPath.empty();
  const bool bServe = plan.m_options.m_nServePort >= 0;
  // What is sent is read once and held to --sha256 before the log is opened,
  // the page served or the USB bus watched: a refused firmware is a rejected
  // argument, and no terminal is touched.
  CRunFirmware firmware;
  if (!TakeRunFirmware(plan, bLog || bServe, stop, firmware)) return EXIT_REJECTED;
  CUpgradeLog upgradeLog;
  if (bLog && !OpenUpgradeLog(plan.m_options.m_strLogPath, upgradeLog)) return EXIT_FATAL;
  if (bLog) stop.SetLogPath(upgradeLog.Path());
  CStationServer server(ServerSettings(plan.m_options));
  if (bServe && !BindStationServer(plan.m_options, server)) return EXIT_FATAL;
  stop.EndIfInterrupted();
  // One watcher of the bus for the whole run, which outlives every link.
  CBusWatcher watcher(SystemHidBus());
  CRunContext context{&SystemHidBus(), bLog ? &upgradeLog : nullptr, &stop};
  if (bServe) context.m_pServer = &server;
  const CServiceNotify serviceNotify;
  context.m_pNotify = &serviceNotify;
  context.m_strStation = plan.m_options.m_strStation;
  if (plan.m_nPortKind == PORT_USB) {
    std::string strReason;
    if (watcher.Start(strReason))
      context.m_pWatcher = &watcher;
    else
      WriteFailureLine("brimload: cannot watch the USB bus: %s", strReason.c_str());
  }
  return RunDownload(plan, context, firmware);
}
