#include "app/record/UpgradeRecord.h"

#include <nlohmann/json.hpp>

#include "app/cli/CommandLine.h"
#include "app/record/UpgradeFileJson.h"
#include "link/PortKinds.h"
#include "platform/HostName.h"
#include "platform/LocalClock.h"

// Outside the unnamed namespace because the session records use it too. An unknown digest is
// written as an empty string, so the member is present either way.
nlohmann::ordered_json UpgradeFileJson(const CUpgradeFile& file, bool bNamed) {
  nlohmann::ordered_json object;
  if (bNamed) object["name"] = file.m_strName;
  object["size"] = file.m_nSize;
  object["sha256"] = file.m_strSha256;
  return object;
}

namespace {

// The kind decides which members exist: a COM port has its number, and any other kind is written
// as USB with description and serial, even when these are empty.
nlohmann::ordered_json PortObject(const CUpgradeRecord& record) {
  nlohmann::ordered_json port;
  if (record.m_nPortKind == PORT_COM) {
    port["kind"] = "com";
    port["com"] = record.m_nComPort;
  } else {
    port["kind"] = "usb";
    port["description"] = record.m_strDescription;
    port["serial"] = record.m_strSerial;
  }
  port["device"] = record.m_strDevice;
  return port;
}

}  // namespace

const char* UpgradeOutcomeName(EUpgradeOutcome eOutcome) {
  switch (eOutcome) {
    case UPGRADE_SUCCESS: return "success";
    case UPGRADE_OPEN_FAILED: return "open_failed";
    case UPGRADE_NOT_FOUND: return "not_found";
    case UPGRADE_INTERRUPTED: return "interrupted";
    // Leaves the switch to share the return below with values outside the enumeration, so the
    // result is never null.
    case UPGRADE_FAILED: break;
  }
  return "failed";
}

CUpgradeRecord BeginUpgradeRecord() {
  CUpgradeRecord record;
  record.m_strStart = FormatLocalTimeIso8601();
  record.m_strVersion = BRIMLOAD_VERSION_TEXT;
  record.m_strHost = LocalHostName();
  record.m_strStation = record.m_strHost;
  return record;
}

void EndUpgradeRecord(CUpgradeRecord& record, EUpgradeOutcome eOutcome, const std::string& strReason) {
  record.m_eOutcome = eOutcome;
  record.m_strReason = strReason;
  record.m_strEnd = FormatLocalTimeIso8601();
}

std::string FormatUpgradeRecord(const CUpgradeRecord& record) {
  nlohmann::ordered_json line;
  line["start"] = record.m_strStart;
  line["end"] = record.m_strEnd;
  line["version"] = record.m_strVersion;
  line["host"] = record.m_strHost;
  line["station"] = record.m_strStation;
  line["port"] = PortObject(record);
  line["firmware"] = record.m_strFirmware;
  line["package"] = record.m_bPackage;
  line["images"] = nlohmann::ordered_json::array();
  for (const CUpgradeFile& image : record.m_images) line["images"].push_back(UpgradeFileJson(image, true));
  line["sent"] = UpgradeFileJson(record.m_sent, false);
  line["blocks"] = record.m_nBlocks;
  line["resends"] = record.m_nResends;
  line["time_stamp_answered"] = record.m_bTimeStampAnswered;
  line["outcome"] = UpgradeOutcomeName(record.m_eOutcome);
  line["reason"] = record.m_strReason;
  // Compact, so that a record is one line; bad UTF-8 replaced, never thrown.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
