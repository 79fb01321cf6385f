#include "app/serve/StationMetrics.h"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "app/model/StationModel.h"
#include "app/serve/StationState.h"

namespace {

// The length of the well-formed UTF-8 sequence at str[i] (shortest form, no
// surrogate, at most U+10FFFF); 0 when the byte there begins none.
size_t Utf8SequenceAt(const std::string& str, size_t i) {
  const auto c = static_cast<unsigned char>(str[i]);
  if (c < 0x80) return 1;
  const size_t nLength = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (nLength == 0 || str.size() - i < nLength) return 0;
  const auto c1 = static_cast<unsigned char>(str[i + 1]);
  // The second byte's range also rules out overlong forms, surrogates and more than U+10FFFF.
  const unsigned char nLow = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
  const unsigned char nHigh = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
  if (c1 < nLow || c1 > nHigh) return 0;
  for (size_t k = 2; k < nLength; ++k)
    if ((static_cast<unsigned char>(str[i + k]) & 0xC0) != 0x80) return 0;
  return nLength;
}

// A label's value in quotes: backslash, double quote and line feed escaped,
// and each byte that is not part of valid UTF-8 (a file name or host name is
// a byte string) replaced by U+FFFD, as the log and the page do: a scraper
// refuses the whole text for one such label.
std::string LabelValue(const std::string& strValue) {
  std::string strQuoted = "\"";
  for (size_t i = 0; i < strValue.size();) {
    const char c = strValue[i];
    const size_t nLength = Utf8SequenceAt(strValue, i);
    if (nLength == 0) {
      strQuoted += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (c == '\\')
      strQuoted += "\\\\";
    else if (c == '"')
      strQuoted += "\\\"";
    else if (c == '\n')
      strQuoted += "\\n";
    else
      strQuoted.append(strValue, i, nLength);
    i += nLength;
  }
  return strQuoted + "\"";
}

std::string Labels(std::initializer_list<std::pair<const char*, std::string>> labels) {
  std::string strLabels = "{";
  for (const auto& [pszName, strValue] : labels) {
    if (strLabels.size() > 1) strLabels += ',';
    strLabels += pszName;
    strLabels += '=';
    strLabels += LabelValue(strValue);
  }
  return strLabels + "}";
}

// The shortest text that reads back as the same double.
std::string Number(double dValue) {
  char ac[32];
  const auto result = std::to_chars(ac, ac + sizeof ac, dValue);
  return std::string(ac, result.ptr);
}

class CMetricsText {
 public:
  // HELP and TYPE before a family's samples (help texts hold no backslash or line feed).
  void Family(const char* pszName, const char* pszType, const char* pszHelp) {
    m_str += "# HELP ";
    m_str += pszName;
    m_str += ' ';
    m_str += pszHelp;
    m_str += "\n# TYPE ";
    m_str += pszName;
    m_str += ' ';
    m_str += pszType;
    m_str += '\n';
  }
  void Sample(const std::string& strName, const std::string& strLabels, uint64_t nValue) {
    m_str += strName + strLabels + ' ' + std::to_string(nValue) + '\n';
  }
  void Sample(const std::string& strName, const std::string& strLabels, double dValue) {
    m_str += strName + strLabels + ' ' + Number(dValue) + '\n';
  }
  std::string Take() { return std::move(m_str); }

 private:
  std::string m_str;
};

}  // namespace

std::string StationMetricsText(const CStationSnapshot& snapshot, const CStationFacts& facts,
                               std::chrono::steady_clock::time_point tNow, std::chrono::milliseconds stalledAfter) {
  const CUpgradeTotals& totals = snapshot.m_totals;
  CMetricsText text;

  text.Family("brimload_upgrades_total", "counter",
              "Upgrades ended since the station started, by their outcome in the upgrade log.");
  // not_found is a one-shot run's: a station never records one, and it is there all the same.
  const std::pair<const char*, uint64_t> outcomes[] = {{"success", totals.m_nUpgraded},
                                                       {"failed", totals.m_nFailed},
                                                       {"open_failed", totals.m_nOpenFailed},
                                                       {"interrupted", totals.m_nInterrupted},
                                                       {"not_found", 0}};
  for (const auto& [pszOutcome, nCount] : outcomes)
    text.Sample("brimload_upgrades_total", Labels({{"outcome", pszOutcome}}), nCount);

  text.Family("brimload_upgrades_in_progress", "gauge", "Upgrades under way now.");
  text.Sample("brimload_upgrades_in_progress", "", static_cast<uint64_t>(snapshot.m_counts.m_nUnderWay));

  uint64_t nStalled = 0;
  for (const CSlot& slot : snapshot.m_slots)
    if (!CStationModel::IsFinished(slot.m_eState) && tNow - slot.m_tProgress >= stalledAfter) ++nStalled;
  text.Family("brimload_upgrades_stalled", "gauge",
              ("Upgrades under way whose terminal has accepted no block for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stalledAfter).count()) +
               " seconds or more.")
                  .c_str());
  text.Sample("brimload_upgrades_stalled", "", nStalled);

  text.Family("brimload_upgrade_duration_seconds", "histogram",
              "How long whole upgrades took, from opening the terminal to the outcome, whatever it was.");
  uint64_t nBelow = 0;
  for (size_t n = 0; n < UPGRADE_DURATION_BOUNDS.size(); ++n) {
    nBelow += totals.m_anDurations[n];
    text.Sample("brimload_upgrade_duration_seconds_bucket", Labels({{"le", Number(UPGRADE_DURATION_BOUNDS[n])}}),
                nBelow);
  }
  nBelow += totals.m_anDurations.back();
  text.Sample("brimload_upgrade_duration_seconds_bucket", Labels({{"le", "+Inf"}}), nBelow);
  text.Sample("brimload_upgrade_duration_seconds_sum", "", totals.m_dDurationSeconds);
  text.Sample("brimload_upgrade_duration_seconds_count", "", nBelow);

  text.Family("brimload_bytes_sent_total", "counter", "Bytes of firmware the terminals accepted.");
  text.Sample("brimload_bytes_sent_total", "", totals.m_nBytesSent);
  text.Family("brimload_resends_total", "counter",
              "Blocks of firmware sent again because a terminal did not accept them.");
  text.Sample("brimload_resends_total", "", totals.m_nResends);

  text.Family("brimload_station_info", "gauge", "The station: its name, host, program version and mode; always 1.");
  text.Sample("brimload_station_info",
              Labels({{"station", facts.m_strStation},
                      {"host", facts.m_strHost},
                      {"version", facts.m_strVersion},
                      {"mode", facts.m_strMode}}),
              uint64_t{1});
  text.Family("brimload_firmware_info", "gauge",
              "The firmware the station sends: its file, SHA-256, size and whether it is a built package; always 1.");
  text.Sample("brimload_firmware_info",
              Labels({{"station", facts.m_strStation},
                      {"name", facts.m_strFirmware},
                      {"sha256", facts.m_sent.m_strSha256},
                      {"size_bytes", std::to_string(facts.m_sent.m_nSize)},
                      {"package", facts.m_bPackage ? "true" : "false"}}),
              uint64_t{1});
  text.Family("brimload_station_start_time_seconds", "gauge", "When the station started, in seconds since 1970 (UTC).");
  text.Sample("brimload_station_start_time_seconds", "", static_cast<uint64_t>(facts.m_nStartedUnix));
  return text.Take();
}
