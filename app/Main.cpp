#include <cstdio>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/DownloadRun.h"
#include "app/ExitStatus.h"
#include "app/Globals.h"
#include "app/InterruptWatch.h"
#include "app/Options.h"
#include "app/RunOptions.h"
#include "app/UpgradeLog.h"
#include "package/PackageFile.h"
#include "platform/PlatformStartup.h"
#include "platform/StandardDescriptors.h"

namespace {

// Opens the --log file before anything is sent: a run whose upgrades could
// not be recorded does not start.
bool OpenUpgradeLog(CUpgradeLog& upgradeLog) {
  std::string strReason;
  if (!upgradeLog.Open(g_runOptions.m_strLogPath, strReason)) {
    std::fprintf(stderr, "brimload: cannot open the log %s: %s\n", g_runOptions.m_strLogPath.c_str(),
                 strReason.c_str());
    RemoveBuiltPackage();
    return false;
  }
  g_pUpgradeLog = &upgradeLog;
  return true;
}

}  // namespace

int main(int argc, char* argv[]) {
  ReopenClosedStandardDescriptors();
  if (!PlatformStartup()) {
    std::fprintf(stderr, "Fatal Error: MFC initialization failed\n");
    return EXIT_FATAL;
  }
  // Before any other thread starts, so that every thread has the stop signals blocked.
  CInterruptWatch interruptWatch(g_link);
  int nExitStatus = EXIT_OK;
  if (argc == 2 && RunOption(argv[1], g_link, nExitStatus)) return nExitStatus;
  // A single argument is never taken as an option: it keeps its old meaning.
  std::vector<char*> arguments(argv, argv + argc);
  if (argc >= 3) {
    const std::string strRejection = TakeRunOptions(argc, argv, g_runOptions, arguments);
    if (!strRejection.empty()) {
      PresentFailure(strRejection);
      return EXIT_REJECTED;
    }
  }
  // The usual count, of what follows the options.
  const int nArguments = static_cast<int>(arguments.size());
  if (nArguments < 3) {
    PrintUsage();
    WaitForEnter();
    return EXIT_OK;
  }
  ClearArguments();
  if (ParseArguments(nArguments, arguments.data()) != 0) return EXIT_REJECTED;
  std::string strModeRejection = CheckRunModes(g_runOptions);
  if (strModeRejection.empty()) strModeRejection = CheckLogPath(g_runOptions);
  if (!strModeRejection.empty()) {
    PresentFailure(strModeRejection);
    return EXIT_REJECTED;
  }
  CUpgradeLog upgradeLog;
  if (!g_runOptions.m_strLogPath.empty() && !OpenUpgradeLog(upgradeLog)) return EXIT_FATAL;
  EndIfInterrupted();
  nExitStatus = RunDownload();
  g_pUpgradeLog = nullptr;
  return nExitStatus;
}
