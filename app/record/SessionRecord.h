#pragma once

#include <string>
#include <vector>

#include "app/record/UpgradeRecord.h"

struct CFirmware;

// A station's own lines in the upgrade log, around the records of its
// upgrades: its start (what it sends, where, which program) and its end (how
// the shift went), so that the log alone tells the whole session. Told apart
// from upgrade records by their "event" member.
struct CSessionRecord {
  std::string m_strEvent;  // "station_start" or "station_end"
  std::string m_strTime;   // ISO 8601 local time with its UTC offset
  std::string m_strVersion;
  std::string m_strHost;
  std::string m_strStation;  // its name (--station), else the host's
  std::string m_strMode;  // "watch" or "parallel"

  // The start's: the firmware as typed and what is sent.
  std::string m_strFirmware;
  bool m_bPackage = false;
  std::vector<CUpgradeFile> m_images;
  CUpgradeFile m_sent;

  // The end's: upgrades by outcome, terminals by their last attempt, and the
  // stop signal that ended the session (empty when it ended on its own).
  int m_nUpgrades = 0;
  int m_nUpgradesFailed = 0;
  int m_nUpgradesInterrupted = 0;
  int m_nTerminalsUpgraded = 0;
  int m_nTerminalsFailed = 0;
  std::string m_strStop;
};

// The start of a station that sends firmware: time, version, host and the
// station's name (the host's when strStation is empty) filled in.
CSessionRecord BeginSessionRecord(const std::string& strMode, const CFirmware& firmware,
                                  const std::string& strStation = "");
// The end of that station, now.
CSessionRecord EndSessionRecord(const std::string& strMode, const std::string& strStation = "");

// The record as one line of JSON, without a line end.
std::string FormatSessionRecord(const CSessionRecord& record);
