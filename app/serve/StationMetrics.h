#pragma once

#include <chrono>
#include <string>

struct CStationSnapshot;
struct CStationFacts;

// What /metrics answers with: Prometheus's text exposition format 0.0.4.
inline constexpr const char* STATION_METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// How long a terminal under way may go without a block accepted before it
// counts as stalled.
inline constexpr std::chrono::seconds STATION_STALLED_AFTER{60};

// The station's metrics as Prometheus scrapes them, from one snapshot of its
// model and its facts: the upgrades by outcome (every outcome there from the
// start), those under way and those stalled, the durations of whole upgrades,
// the firmware bytes accepted and the resends, and the station and its
// firmware as info series. Counters count from the station's start; a plant
// tells stations apart by the target's labels and joins the info series on
// them. A pure function: the same snapshot, facts and time give the same text.
std::string StationMetricsText(const CStationSnapshot& snapshot, const CStationFacts& facts,
                               std::chrono::steady_clock::time_point tNow,
                               std::chrono::milliseconds stalledAfter = STATION_STALLED_AFTER);
