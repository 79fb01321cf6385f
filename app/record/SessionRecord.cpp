#include "app/record/SessionRecord.h"

#include <nlohmann/json.hpp>

#include "app/cli/CommandLine.h"
#include "app/firmware/Firmware.h"
#include "app/record/UpgradeFileJson.h"
#include "platform/HostName.h"
#include "platform/LocalClock.h"

namespace {

CSessionRecord SessionRecordNow(const char* pszEvent, const std::string& strMode, const std::string& strStation) {
  CSessionRecord record;
  record.m_strEvent = pszEvent;
  record.m_strTime = FormatLocalTimeIso8601();
  record.m_strVersion = BRIMLOAD_VERSION_TEXT;
  record.m_strHost = LocalHostName();
  record.m_strStation = strStation.empty() ? record.m_strHost : strStation;
  record.m_strMode = strMode;
  return record;
}

}  // namespace

CSessionRecord BeginSessionRecord(const std::string& strMode, const CFirmware& firmware,
                                  const std::string& strStation) {
  CSessionRecord record = SessionRecordNow("station_start", strMode, strStation);
  record.m_strFirmware = firmware.m_strTyped;
  record.m_bPackage = firmware.m_bPackage;
  record.m_images = firmware.m_images;
  record.m_sent.m_nSize = firmware.m_abBytes.size();
  record.m_sent.m_strSha256 = firmware.m_strSha256;
  return record;
}

CSessionRecord EndSessionRecord(const std::string& strMode, const std::string& strStation) {
  return SessionRecordNow("station_end", strMode, strStation);
}

std::string FormatSessionRecord(const CSessionRecord& record) {
  nlohmann::ordered_json line;
  line["event"] = record.m_strEvent;
  line["time"] = record.m_strTime;
  line["version"] = record.m_strVersion;
  line["host"] = record.m_strHost;
  line["station"] = record.m_strStation;
  line["mode"] = record.m_strMode;
  if (record.m_strEvent == "station_start") {
    line["firmware"] = record.m_strFirmware;
    line["package"] = record.m_bPackage;
    line["images"] = nlohmann::ordered_json::array();
    for (const CUpgradeFile& image : record.m_images) line["images"].push_back(UpgradeFileJson(image, true));
    line["sent"] = UpgradeFileJson(record.m_sent, false);
  } else {
    line["upgrades"] = {{"success", record.m_nUpgrades},
                        {"failed", record.m_nUpgradesFailed},
                        {"interrupted", record.m_nUpgradesInterrupted}};
    line["terminals"] = {{"upgraded", record.m_nTerminalsUpgraded}, {"failed", record.m_nTerminalsFailed}};
    line["stop"] = record.m_strStop;
  }
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
