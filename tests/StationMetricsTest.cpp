// The station's metrics text: every family with its HELP and TYPE, every
// outcome there from the start, the counts the model keeps as the upgrade
// threads update it, the histogram's classes, the stalled terminals, and label
// values escaped so that any firmware name still makes a valid exposition.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/model/StationModel.h"
#include "app/serve/StationMetrics.h"
#include "app/serve/StationState.h"

namespace {

using namespace std::chrono_literals;

CStationFacts Facts() {
  CStationFacts facts;
  facts.m_strStation = "line-3";
  facts.m_strMode = "watch";
  facts.m_strHost = "desk-3";
  facts.m_strVersion = "2.01";
  facts.m_nStartedUnix = 1798000000;
  facts.m_strFirmware = "fw.bin";
  facts.m_sent.m_nSize = 4096;
  facts.m_sent.m_strSha256 = std::string(64, 'a');
  return facts;
}

// Every sample line, by its name and labels as written, with its value; and
// each line checked against the text format's grammar.
struct CExposition {
  std::map<std::string, std::string> m_samples;
  std::map<std::string, std::string> m_types;
  std::vector<std::string> m_helped;
};

CExposition Parse(const std::string& strText) {
  static const std::regex SAMPLE(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\["\\n])*",?)*\})? (\S+))");
  static const std::regex TYPE(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  static const std::regex HELP(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) [^\n\\]+)");
  CExposition exposition;
  EXPECT_FALSE(strText.empty());
  EXPECT_EQ(strText.back(), '\n');
  std::istringstream lines(strText);
  std::string strLine;
  std::smatch match;
  while (std::getline(lines, strLine)) {
    if (std::regex_match(strLine, match, TYPE)) {
      EXPECT_EQ(exposition.m_types.count(match[1]), 0u) << "TYPE twice: " << strLine;
      exposition.m_types[match[1]] = match[2];
    } else if (std::regex_match(strLine, match, HELP)) {
      exposition.m_helped.push_back(match[1]);
    } else if (std::regex_match(strLine, match, SAMPLE)) {
      const std::string strKey = strLine.substr(0, strLine.rfind(' '));
      EXPECT_EQ(exposition.m_samples.count(strKey), 0u) << "twice: " << strLine;
      exposition.m_samples[strKey] = match[5];
    } else {
      ADD_FAILURE() << "not a line of the text format: " << strLine;
    }
  }
  return exposition;
}

std::string Value(const CExposition& exposition, const std::string& strKey) {
  const auto it = exposition.m_samples.find(strKey);
  if (it == exposition.m_samples.end()) {
    ADD_FAILURE() << "no sample " << strKey;
    return "";
  }
  return it->second;
}

TEST(StationMetrics, AStationJustStartedHasEveryFamilyAndEveryOutcomeAtZero) {
  CStationModel model;
  const CExposition exposition = Parse(StationMetricsText(model.Snapshot(UINT64_MAX), Facts(), {}));
  const std::map<std::string, std::string> types = {
      {"brimload_upgrades_total", "counter"},
      {"brimload_upgrades_in_progress", "gauge"},
      {"brimload_upgrades_stalled", "gauge"},
      {"brimload_upgrade_duration_seconds", "histogram"},
      {"brimload_bytes_sent_total", "counter"},
      {"brimload_resends_total", "counter"},
      {"brimload_station_info", "gauge"},
      {"brimload_firmware_info", "gauge"},
      {"brimload_station_start_time_seconds", "gauge"},
  };
  EXPECT_EQ(exposition.m_types, types);
  std::vector<std::string> helped;
  for (const auto& [strName, strType] : types) helped.push_back(strName);
  std::vector<std::string> sorted = exposition.m_helped;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, helped);
  for (const char* pszOutcome : {"success", "failed", "open_failed", "interrupted", "not_found"})
    EXPECT_EQ(Value(exposition, std::string("brimload_upgrades_total{outcome=\"") + pszOutcome + "\"}"), "0")
        << pszOutcome;
  EXPECT_EQ(Value(exposition, "brimload_upgrades_in_progress"), "0");
  EXPECT_EQ(Value(exposition, "brimload_upgrade_duration_seconds_bucket{le=\"+Inf\"}"), "0");
  EXPECT_EQ(Value(exposition, "brimload_upgrade_duration_seconds_count"), "0");
  EXPECT_EQ(Value(exposition, "brimload_bytes_sent_total"), "0");
  EXPECT_EQ(Value(exposition, "brimload_station_start_time_seconds"), "1798000000");
  EXPECT_EQ(Value(exposition,
                  "brimload_station_info{station=\"line-3\",host=\"desk-3\",version=\"2.01\",mode=\"watch\"}"),
            "1");
  EXPECT_EQ(Value(exposition, "brimload_firmware_info{station=\"line-3\",name=\"fw.bin\",sha256=\"" +
                                  std::string(64, 'a') + "\",size_bytes=\"4096\",package=\"false\"}"),
            "1");
}

// The upgrade threads' own calls make the counts: outcomes as the log names
// them, firmware bytes accepted (not the time stamp's), firmware resends.
TEST(StationMetrics, CountsFollowTheModelsUpdates) {
  CStationModel model;
  const int nUpgraded = model.AddSlot("1-1", "A", "KT-7R-A");
  model.StartTransfer(nUpgraded, SLOT_TIME_STAMP, 14);
  model.SetDone(nUpgraded, 14);
  model.AddResend(nUpgraded);
  model.StartTransfer(nUpgraded, SLOT_FIRMWARE, 3000);
  model.SetDone(nUpgraded, 1024);
  model.AddResend(nUpgraded);
  model.AddResend(nUpgraded);
  model.SetDone(nUpgraded, 2048);
  model.SetDone(nUpgraded, 3000);
  model.Finish(nUpgraded, SLOT_UPGRADED, "");
  const int nFailed = model.AddSlot("1-2", "B", "KT-7R-B");
  model.StartTransfer(nFailed, SLOT_FIRMWARE, 3000);
  model.SetDone(nFailed, 1024);
  model.Finish(nFailed, SLOT_FAILED, "the terminal refused the firmware", "refused the firmware");
  model.Finish(model.AddSlot("1-3", "C", "KT-7R-C"), SLOT_FAILED, "permission denied", "no access", true);
  model.Finish(model.AddSlot("1-4", "D", "KT-7R-D"), SLOT_INTERRUPTED, "interrupted");
  const int nUnderWay = model.AddSlot("1-1", "E", "KT-7R-E");
  model.StartTransfer(nUnderWay, SLOT_FIRMWARE, 3000);
  model.SetDone(nUnderWay, 512);
  // A slot withdrawn (another run's terminal) counts for nothing.
  model.Withdraw(model.AddSlot("1-5", "F", "KT-7R-F"));

  const CExposition exposition =
      Parse(StationMetricsText(model.Snapshot(UINT64_MAX), Facts(), std::chrono::steady_clock::now()));
  const std::map<std::string, std::string> outcomes = {
      {"success", "1"}, {"failed", "1"}, {"open_failed", "1"}, {"interrupted", "1"}, {"not_found", "0"}};
  for (const auto& [strOutcome, strCount] : outcomes)
    EXPECT_EQ(Value(exposition, "brimload_upgrades_total{outcome=\"" + strOutcome + "\"}"), strCount) << strOutcome;
  EXPECT_EQ(Value(exposition, "brimload_upgrades_in_progress"), "1");
  EXPECT_EQ(Value(exposition, "brimload_upgrades_stalled"), "0");
  EXPECT_EQ(Value(exposition, "brimload_bytes_sent_total"), std::to_string(3000 + 1024 + 512));
  EXPECT_EQ(Value(exposition, "brimload_resends_total"), "2");
  // Four whole upgrades of well under a second: each in every class.
  for (const char* pszBound : {"1", "5", "1800", "+Inf"})
    EXPECT_EQ(Value(exposition, std::string("brimload_upgrade_duration_seconds_bucket{le=\"") + pszBound + "\"}"),
              "4")
        << pszBound;
  EXPECT_EQ(Value(exposition, "brimload_upgrade_duration_seconds_count"), "4");
  EXPECT_LT(std::stod(Value(exposition, "brimload_upgrade_duration_seconds_sum")), 4.0);
  // The station's end leaves the counters as they were; none under way.
  model.Finish(nUnderWay, SLOT_UPGRADED, "");
  const CExposition after = Parse(StationMetricsText(model.Snapshot(UINT64_MAX), Facts(), {}));
  EXPECT_EQ(Value(after, "brimload_upgrades_total{outcome=\"success\"}"), "2");
  EXPECT_EQ(Value(after, "brimload_upgrades_in_progress"), "0");
}

// The classes are cumulative, each bound at or under it, +Inf the count.
TEST(StationMetrics, HistogramBucketsAreCumulativeUpToTheCount) {
  CStationSnapshot snapshot;
  // 2 under 1 s, 1 of 5 s exactly, 3 of about 4 minutes, 1 over half an hour.
  snapshot.m_totals.m_anDurations = {2, 1, 0, 0, 0, 0, 3, 0, 0, 1};
  snapshot.m_totals.m_dDurationSeconds = 2612.25;
  const CExposition exposition = Parse(StationMetricsText(snapshot, Facts(), {}));
  const std::vector<std::pair<std::string, std::string>> buckets = {
      {"1", "2"},   {"5", "3"},   {"10", "3"},  {"30", "3"},   {"60", "3"},
      {"120", "3"}, {"300", "6"}, {"600", "6"}, {"1800", "6"}, {"+Inf", "7"}};
  for (const auto& [strBound, strCount] : buckets)
    EXPECT_EQ(Value(exposition, "brimload_upgrade_duration_seconds_bucket{le=\"" + strBound + "\"}"), strCount)
        << strBound;
  EXPECT_EQ(Value(exposition, "brimload_upgrade_duration_seconds_count"), "7");
  EXPECT_EQ(Value(exposition, "brimload_upgrade_duration_seconds_sum"), "2612.25");
  size_t nBuckets = 0;
  for (const auto& [strKey, strValue] : exposition.m_samples)
    nBuckets += strKey.rfind("brimload_upgrade_duration_seconds_bucket", 0) == 0 ? 1 : 0;
  EXPECT_EQ(nBuckets, UPGRADE_DURATION_BOUNDS.size() + 1);
}

// A terminal under way that has accepted no block for the limit is stalled;
// one just under it, and a finished one, are not.
TEST(StationMetrics, TerminalsWithNoBlockAcceptedForTheLimitAreStalled) {
  const auto tNow = std::chrono::steady_clock::now();
  CStationSnapshot snapshot;
  auto Slot = [&](ESlotState eState, std::chrono::seconds silence) {
    CSlot slot;
    slot.m_eState = eState;
    slot.m_tProgress = tNow - silence;
    snapshot.m_slots.push_back(slot);
  };
  Slot(SLOT_FIRMWARE, 61s);
  Slot(SLOT_OPENING, 600s);
  Slot(SLOT_FIRMWARE, 59s);
  Slot(SLOT_FAILED, 900s);
  Slot(SLOT_TIME_STAMP, 60s);
  EXPECT_EQ(Value(Parse(StationMetricsText(snapshot, Facts(), tNow)), "brimload_upgrades_stalled"), "3");
  EXPECT_EQ(Value(Parse(StationMetricsText(snapshot, Facts(), tNow, 10min)), "brimload_upgrades_stalled"), "1");
}

// Backslash, double quote and line feed escaped in label values; anything
// else, UTF-8 included, as it is.
TEST(StationMetrics, LabelValuesAreEscaped) {
  CStationFacts facts = Facts();
  facts.m_strFirmware = "C:\\fw \"new\"\nv2 caf\xc3\xa9.bin";
  facts.m_bPackage = true;
  const std::string strText = StationMetricsText(CStationSnapshot{}, facts, {});
  const CExposition exposition = Parse(strText);
  EXPECT_EQ(Value(exposition, "brimload_firmware_info{station=\"line-3\",name=\"C:\\\\fw \\\"new\\\"\\nv2 caf\xc3\xa9.bin\","
                              "sha256=\"" + std::string(64, 'a') + "\",size_bytes=\"4096\",package=\"true\"}"),
            "1")
      << strText;
}

// A name that is not UTF-8 (a file name is a byte string): each bad byte is
// U+FFFD, so that a scraper, which takes only UTF-8, still reads the text.
TEST(StationMetrics, BytesThatAreNotUtf8AreReplaced) {
  struct CCase {
    const char* m_pszName;
    const char* m_pszLabel;
  };
  const CCase cases[] = {
      {"f\xe4rmware.bin", "f\xef\xbf\xbdrmware.bin"},                 // Latin-1
      {"a\xc3", "a\xef\xbf\xbd"},                                       // cut short
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                         // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},         // a surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
      {"\xf0\x9f\x98\x80\\", "\xf0\x9f\x98\x80\\\\"},                   // UTF-8 stays, escapes too
  };
  for (const CCase& item : cases) {
    CStationFacts facts = Facts();
    facts.m_strFirmware = item.m_pszName;
    const std::string strText = StationMetricsText(CStationSnapshot{}, facts, {});
    EXPECT_NE(strText.find(std::string("name=\"") + item.m_pszLabel + "\","), std::string::npos) << strText;
  }
}

// The same snapshot, facts and time give the same text.
TEST(StationMetrics, TheTextIsAFunctionOfItsInputs) {
  CStationModel model;
  model.Finish(model.AddSlot("1-1", "A", "KT-7R-A"), SLOT_UPGRADED, "");
  const CStationSnapshot snapshot = model.Snapshot(UINT64_MAX);
  const auto tNow = std::chrono::steady_clock::now();
  EXPECT_EQ(StationMetricsText(snapshot, Facts(), tNow), StationMetricsText(snapshot, Facts(), tNow));
}

}  // namespace
