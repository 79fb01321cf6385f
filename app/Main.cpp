#include <cstdio>
#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/cli/ExitStatus.h"
#include "app/cli/Options.h"
#include "app/cli/RunOptions.h"
#include "app/cli/RunPlan.h"
#include "app/record/UpgradeLog.h"
#include "app/stop/InterruptWatch.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/DownloadRun.h"
#include "app/upgrade/RunContext.h"
#include "link/BusWatcher.h"
#include "link/PortKinds.h"
#include "package/PackageFile.h"
#include "platform/HidBus.h"
#include "platform/PlatformStartup.h"
#include "platform/StandardDescriptors.h"

namespace {

// Opens the --log file before anything is sent: a run whose upgrades could
// not be recorded does not start.
bool OpenUpgradeLog(const std::string& strPath, CUpgradeLog& upgradeLog) {
  std::string strReason;
  if (upgradeLog.Open(strPath, strReason)) return true;
  std::fprintf(stderr, "brimload: cannot open the log %s: %s\n", strPath.c_str(), strReason.c_str());
  RemoveBuiltPackage();
  return false;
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
  if (argc == 2 && RunOption(argv[1], SystemHidBus(), nExitStatus)) return nExitStatus;
  // A single argument is never taken as an option: it keeps its old meaning.
  CRunPlan plan;
  std::vector<char*> arguments(argv, argv + argc);
  if (argc >= 3) {
    const std::string strRejection = TakeRunOptions(argc, argv, plan.m_options, arguments);
    if (!strRejection.empty()) {
      PresentFailure(stop, strRejection);
      return EXIT_REJECTED;
    }
  }
  // The usual count, of what follows the options.
  const int nArguments = static_cast<int>(arguments.size());
  if (nArguments < 3) {
    PrintUsage();
    WaitForEnter(stop);
    return EXIT_OK;
  }
  if (ParseArguments(nArguments, arguments.data(), plan, stop) != 0) return EXIT_REJECTED;
  std::string strModeRejection = CheckRunModes(plan);
  if (strModeRejection.empty()) strModeRejection = CheckLogPath(plan);
  if (!strModeRejection.empty()) {
    PresentFailure(stop, strModeRejection);
    return EXIT_REJECTED;
  }
  CUpgradeLog upgradeLog;
  const bool bLog = !plan.m_options.m_strLogPath.empty();
  if (bLog && !OpenUpgradeLog(plan.m_options.m_strLogPath, upgradeLog)) return EXIT_FATAL;
  stop.EndIfInterrupted();
  // One watcher of the bus for the whole run, which outlives every link.
  CBusWatcher watcher(SystemHidBus());
  CRunContext context{&SystemHidBus(), bLog ? &upgradeLog : nullptr, &stop};
  if (plan.m_nPortKind == PORT_USB) {
    std::string strReason;
    if (watcher.Start(strReason))
      context.m_pWatcher = &watcher;
    else
      std::fprintf(stderr, "brimload: cannot watch the USB bus: %s\n", strReason.c_str());
  }
  return RunDownload(plan, context);
}
