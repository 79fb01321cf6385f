#pragma once

#include <cstdint>
#include <string>

class CBusWatcher;
class CHidBus;
class CRecentRecords;
class CRunStop;
class CServiceNotify;
class CStationServer;
class CUpgradeLog;

// What a run works with, made by the main function (or a test) and handed
// down: the USB bus and its watcher, the upgrade log and the stop. The run's settings are in
// its plan (app/cli/RunPlan.h); nothing here is the run's state.
struct CRunContext {
  CHidBus* m_pBus = nullptr;
  CUpgradeLog* m_pLog = nullptr;  // null without --log
  CRunStop* m_pStop = nullptr;
  // The process's watcher of the bus, which tells each link its terminal's
  // removal; null: links find a removal by their reads and writes, and a
  // station watches with one of its own.
  CBusWatcher* m_pWatcher = nullptr;
  // How long a link waits for each answer; 0: the protocol's own time-out.
  // Tests shorten it.
  uint32_t m_nReadTimeoutMs = 0;
  // --serve: the station's page, bound and not yet serving; null without it.
  CStationServer* m_pServer = nullptr;
  // A serving station's records as they are written (the log's lines), for
  // its page; null elsewhere.
  CRecentRecords* m_pRecords = nullptr;
  // The service manager that started the process, told a station's state
  // (ready, alive, counts, stopping); null: nobody is told.
  const CServiceNotify* m_pNotify = nullptr;
  // --station: the name its records, page and metrics carry; empty: the
  // host's. Initialised, as the members above are, for the contexts made
  // with braces.
  std::string m_strStation = std::string();
};
