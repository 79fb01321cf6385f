#include "app/serve/StationState.h"

#include <nlohmann/json.hpp>

#include "app/record/RecentRecords.h"
#include "app/record/UpgradeFileJson.h"
#include "app/model/StationModel.h"

namespace {

using json = nlohmann::ordered_json;

// What a person does next about a finished slot, as the board's row says it.
const char* ToDo(const CSlot& slot) {
  switch (slot.m_eState) {
    case SLOT_UPGRADED: return slot.m_bUnplugged ? "" : "unplug";
    case SLOT_FAILED: return slot.m_bUnplugged ? "plug in to retry" : "replug to retry";
    case SLOT_INTERRUPTED: return "upgrade again";
    default: return "";
  }
}

json SlotJson(const CSlot& slot, std::chrono::steady_clock::time_point tNow, std::chrono::milliseconds silentAfter) {
  json object;
  object["id"] = slot.m_nId;
  object["port"] = slot.m_strPath;
  object["serial"] = slot.m_strSerial;
  object["name"] = slot.m_strName;
  object["state"] = SlotStateName(slot.m_eState);
  const bool bFinished = CStationModel::IsFinished(slot.m_eState);
  object["finished"] = bFinished;
  object["unplugged"] = slot.m_bUnplugged;
  object["done"] = slot.m_nDone;
  object["total"] = slot.m_nTotal;
  object["resends"] = slot.m_nResends;
  // These keys are written even when null. A transfer fills either rate and time left or the
  // silent seconds, not both; a slot in another state leaves all three null.
  json rate = nullptr, left = nullptr, silent = nullptr;
  const bool bTransfer = slot.m_eState == SLOT_TIME_STAMP || slot.m_eState == SLOT_FIRMWARE;
  if (bTransfer) {
    const auto silence = tNow - slot.m_tProgress;
    // A transfer with everything done is not called silent, however old its last progress. With a
    // limit of 3000 ms, a silence of exactly 3000 still counts as moving, while 3400 is told as 3
    // seconds.
    if (slot.m_nDone < slot.m_nTotal && silence > silentAfter) {
      silent = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    } else {
      const double dSeconds = std::chrono::duration<double>(tNow - slot.m_tPhaseStart).count();
      // Keeps both divisions below from dividing by zero. With 600 of 1000 done in 10 s the rate
      // is 60 a second, and 400 / 60 + 0.5 = 7.17 is cut to 7.
      if (slot.m_nDone > 0 && dSeconds > 0) {
        const double dRate = slot.m_nDone / dSeconds;
        rate = dRate;
        left = static_cast<int64_t>((slot.m_nTotal - slot.m_nDone) / dRate + 0.5);
      }
    }
  }
  object["rate"] = rate;
  object["seconds_left"] = left;
  object["silent_seconds"] = silent;
  object["note"] = slot.m_strNote;
  object["brief"] = bFinished && slot.m_eState != SLOT_UPGRADED ? slot.m_strBrief : "";
  object["reason"] = slot.m_strReason;
  object["todo"] = ToDo(slot);
  return object;
}

// The history's line for an upgrade record; null for a station's own line
// or a line that is not a record.
json HistoryJson(const CRecordEntry& entry) {
  // With exceptions off, a line that does not parse yields a discarded value, which is no object
  // and so returns null below.
  const json record = json::parse(entry.m_strLine, nullptr, false);
  if (!record.is_object() || record.contains("event")) return nullptr;
  const json port = record.value("port", json::object());
  json object;
  object["id"] = entry.m_nId;
  object["time"] = record.value("end", "");
  object["serial"] = port.is_object() ? port.value("serial", "") : "";
  object["name"] = port.is_object() ? port.value("description", "") : "";
  object["outcome"] = record.value("outcome", "");
  object["reason"] = record.value("reason", "");
  return object;
}

}  // namespace

const char* SlotStateName(int eState) {
  switch (eState) {
    case SLOT_OPENING: return "opening";
    case SLOT_TIME_STAMP: return "time_stamp";
    case SLOT_FIRMWARE: return "firmware";
    case SLOT_UPGRADED: return "upgraded";
    case SLOT_FAILED: return "failed";
    default: return "interrupted";
  }
}

std::string StationStateJson(const CStationSnapshot& snapshot, const CStationFacts& facts,
                             const std::vector<CRecordEntry>& newestRecords, bool bRunning,
                             std::chrono::steady_clock::time_point tNow, std::chrono::milliseconds silentAfter) {
  json state;
  state["station"] = {{"name", facts.m_strStation},
                      {"mode", facts.m_strMode},
                      {"host", facts.m_strHost},
                      {"version", facts.m_strVersion},
                      {"started", facts.m_strStarted}};
  state["running"] = bRunning;
  state["stopping"] = !snapshot.m_footer.empty();
  state["counts"] = {{"upgraded", snapshot.m_terminals.m_nUpgraded},
                     {"failed", snapshot.m_terminals.m_nFailed},
                     {"interrupted", snapshot.m_terminals.m_nInterrupted},
                     {"under_way", snapshot.m_terminals.m_nUnderWay}};
  state["slots"] = json::array();
  for (const CSlot& slot : snapshot.m_slots) state["slots"].push_back(SlotJson(slot, tNow, silentAfter));
  json firmware;
  firmware["name"] = facts.m_strFirmware;
  firmware["size"] = facts.m_sent.m_nSize;
  firmware["sha256"] = facts.m_sent.m_strSha256;
  firmware["package"] = facts.m_bPackage;
  firmware["images"] = json::array();
  for (const CUpgradeFile& image : facts.m_images) firmware["images"].push_back(UpgradeFileJson(image, true));
  state["firmware"] = firmware;
  state["history"] = json::array();
  for (const CRecordEntry& entry : newestRecords) {
    json line = HistoryJson(entry);
    if (!line.is_null()) state["history"].push_back(std::move(line));
  }
  state["footer"] = snapshot.m_footer;
  return state.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string StationStateEvent(const std::string& strState) {
  std::string strMessage = "event: state\ndata: ";
  strMessage += strState;
  strMessage += "\n\n";
  return strMessage;
}
