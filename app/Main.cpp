#include <cstdio>
#include <string>

#include "app/cli/ExitStatus.h"
#include "app/cli/RunPlan.h"
#include "app/cli/TakeCommandLine.h"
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
  CRunPlan plan;
  CRunFirmware firmware;
  if (!TakeCommandLine(argc, argv, SystemHidBus(), stop, plan, firmware, nExitStatus)) return nExitStatus;
  const bool bLog = !plan.m_options.m_strLogPath.empty();
  const bool bServe = plan.m_options.m_nServePort >= 0;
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
