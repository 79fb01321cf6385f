#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/record/UpgradeRecord.h"

struct CStationSnapshot;
struct CRecordEntry;

// What the page tells of the station beside its slots: which station, and
// what every terminal is sent.
struct CStationFacts {
  std::string m_strMode;  // "watch" or "parallel"
  std::string m_strStation;  // its name: --station, else the host's
  std::string m_strHost;
  std::string m_strVersion;
  std::string m_strStarted;  // ISO 8601 local time with its UTC offset
  int64_t m_nStartedUnix = 0;  // the same, in seconds since 1970 (UTC)
  std::string m_strFirmware; // the firmware file as typed
  bool m_bPackage = false;
  CUpgradeFile m_sent;                 // what each terminal gets: its size and SHA-256
  std::vector<CUpgradeFile> m_images;  // the package's images
};

// A slot's state as the page and the feeds name it: "opening",
// "time_stamp", "firmware", "upgraded", "failed", "interrupted".
const char* SlotStateName(int eState);

// The station's state as one line of JSON, for /api/state and each message of
// /events: the slots in board order with their progress (rate, time left, a
// terminal not answering after silentAfter), the terminals' counts, the
// facts, the history (records newest first; station lines are left out) and
// whether the station still runs.
std::string StationStateJson(const CStationSnapshot& snapshot, const CStationFacts& facts,
                             const std::vector<CRecordEntry>& newestRecords, bool bRunning,
                             std::chrono::steady_clock::time_point tNow,
                             std::chrono::milliseconds silentAfter = std::chrono::milliseconds(3000));

// The state as one message of the live feed (Server-Sent Events): the event
// "state" whose one data line is the state's JSON.
std::string StationStateEvent(const std::string& strState);
