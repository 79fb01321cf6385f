// The strings a USB device gives in the bus's listing and when opened (its
// path, port, product string and serial number: any code units, any length,
// in the C and in a UTF-8 locale), and the station's own texts (its name,
// host, firmware and image names as typed), carried through the bus
// watcher's listing and the station model into what the station says: the
// page's /api/state and its live feed, /metrics, and the upgrade log's line.
//
// Properties: the state is one line of strict JSON, and its feed message one
// event with one data line; text that was UTF-8 comes back unchanged; the
// metrics are valid Prometheus text; the log line is one line of JSON with its
// id first, which the log's reader finds.

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "app/model/StationModel.h"
#include "app/record/LogLineId.h"
#include "app/record/RecentRecords.h"
#include "app/record/UpgradeRecord.h"
#include "app/screen/RunReport.h"
#include "app/serve/StationMetrics.h"
#include "app/serve/StationState.h"
#include "fuzz/ExpositionCheck.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzInput.h"
#include "fuzz/Utf8.h"
#include "link/BusWatcher.h"
#include "platform/HidBus.h"

namespace {

// Code units as the fuzzer picks them: bytes, 16-bit or 32-bit units (any
// value, surrogates and beyond U+10FFFF included).
std::wstring WideText(CFuzzInput& input) {
  const uint8_t nForm = input.Byte();
  const std::vector<uint8_t> bytes = input.Run();
  std::wstring str;
  const size_t nUnit = nForm % 3 == 0 ? 1 : nForm % 3 == 1 ? 2 : 4;
  for (size_t i = 0; i + nUnit <= bytes.size(); i += nUnit) {
    uint32_t nValue = 0;
    for (size_t k = 0; k < nUnit; ++k) nValue |= static_cast<uint32_t>(bytes[i + k]) << (8 * k);
    str.push_back(static_cast<wchar_t>(nValue));
  }
  return str;
}

struct CFuzzDevice {
  CHidInterface m_listed;
  bool m_bOpenable = true;
  int m_nOpenError = 0;
  bool m_bProduct = true;
  std::wstring m_strProduct;
  bool m_bSerial = true;
  std::wstring m_strSerial;
};

class CStringDevice : public CHidDevice {
 public:
  explicit CStringDevice(const CFuzzDevice& device) : m_device(device) {}
  bool GetProductString(std::wstring& strProduct) override {
    strProduct = m_device.m_strProduct;
    return m_device.m_bProduct;
  }
  bool GetSerialNumberString(std::wstring& strSerial) override {
    strSerial = m_device.m_strSerial;
    return m_device.m_bSerial;
  }
  EHidIo WriteReport(const uint8_t (&)[HID_REPORT_SIZE]) override { return HID_IO_FAILED; }
  EHidIo ReadReport(uint8_t (&)[HID_REPORT_SIZE], int) override { return HID_IO_FAILED; }

 private:
  const CFuzzDevice m_device;
};

// A bus of the fuzzer's devices, listed as they are and opened for their strings.
class CStringBus : public CHidBus {
 public:
  explicit CStringBus(std::vector<CFuzzDevice> devices) : m_devices(std::move(devices)) {}
  std::vector<CHidInterface> ListInterfaces() override {
    std::vector<CHidInterface> interfaces;
    for (const CFuzzDevice& device : m_devices) interfaces.push_back(device.m_listed);
    return interfaces;
  }
  std::unique_ptr<CHidDevice> OpenPath(const std::string& strPath, CDeviceOpenError& error) override {
    for (const CFuzzDevice& device : m_devices) {
      if (device.m_listed.m_strPath != strPath) continue;
      if (device.m_bOpenable) return std::make_unique<CStringDevice>(device);
      error.m_nError = device.m_nOpenError;
      error.m_strText = "refused";
      return nullptr;
    }
    error.m_nError = ENOENT;
    return nullptr;
  }
  std::unique_ptr<CDeviceHold> HoldExclusive(const std::string&, CDeviceOpenError& error) override {
    error.m_nError = ENOENT;
    return nullptr;
  }
  std::unique_ptr<CHidChangeWatch> WatchChanges() override { return nullptr; }

 private:
  std::vector<CFuzzDevice> m_devices;
};

std::vector<CFuzzDevice> ReadDevices(CFuzzInput& input) {
  static constexpr int ERRORS[4] = {EACCES, EBUSY, EIO, EMFILE};
  std::vector<CFuzzDevice> devices(1 + input.Choice(3));
  for (CFuzzDevice& device : devices) {
    const uint8_t nFlags = input.Byte();
    device.m_listed.m_strPath = input.Text();
    const bool bOther = (nFlags & 0x80) != 0;
    device.m_listed.m_nVendorId = bOther ? input.Le16() : KT7R_VENDOR_ID;
    device.m_listed.m_nProductId = bOther ? input.Le16() : KT7R_PRODUCT_ID;
    device.m_listed.m_strSerial = WideText(input);
    device.m_listed.m_strPort = input.Text();
    device.m_listed.m_strProduct = WideText(input);
    device.m_bOpenable = (nFlags & 1) == 0;
    device.m_nOpenError = ERRORS[(nFlags >> 1) & 3];
    device.m_bProduct = (nFlags & 8) == 0;
    device.m_strProduct = WideText(input);
    device.m_bSerial = (nFlags & 16) == 0;
    device.m_strSerial = WideText(input);
  }
  return devices;
}

nlohmann::ordered_json StrictJson(const std::string& strText, const char* pszWhat) {
  try {
    return nlohmann::ordered_json::parse(strText);
  } catch (const nlohmann::json::exception& error) {
    FuzzCheckFailed(pszWhat, __FILE__, __LINE__, std::string(error.what()) + ": " + strText.substr(0, 400));
  }
}

// Text that was UTF-8 comes back as it was; other text comes back as something.
void CheckCarried(const nlohmann::ordered_json& value, const std::string& strSent) {
  FUZZ_CHECK(value.is_string());
  if (IsValidUtf8(strSent)) FUZZ_CHECK(value.get<std::string>() == strSent);
}

bool IsOneLine(const std::string& str) { return str.find_first_of("\r\n") == std::string::npos; }

struct CShown {
  std::string m_strKey, m_strSerial, m_strName;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  CFuzzInput input(pData, nSize);
  const uint8_t nSetup = input.Byte();
  std::setlocale(LC_CTYPE, (nSetup & 1) != 0 ? "C.UTF-8" : "C");
  CStationFacts facts;
  facts.m_strMode = (nSetup & 2) != 0 ? "watch" : "parallel";
  facts.m_strStation = input.Text();
  facts.m_strHost = input.Text();
  facts.m_strVersion = "2.01";
  facts.m_strStarted = "2027-01-04T18:00:00+00:00";
  facts.m_strFirmware = input.Text();
  facts.m_bPackage = (nSetup & 4) != 0;
  facts.m_sent = {facts.m_strFirmware, input.Le32(), input.Text()};
  if (facts.m_bPackage)
    for (int i = 0; i < 3; ++i) facts.m_images.push_back({input.Text(), input.Le16(), input.Text()});
  const std::string strReasonText = input.Text();

  CStringBus bus(ReadDevices(input));
  CBusWatcher watcher(bus);
  watcher.SetPause([](const CWakeSignal&, int) { return true; });
  const CBusListing listing = watcher.List();

  // Each terminal listed as a station takes it: a slot, an end, a record.
  CStationModel model;
  CRecentRecords records;
  std::vector<CShown> shown;
  std::vector<CUpgradeRecord> upgrades;
  for (const CTerminalInfo& info : listing.m_terminals) {
    shown.push_back({info.m_strPort.empty() ? info.m_strPath : info.m_strPort, info.m_strSerial,
                     info.m_strDescription.empty() ? info.m_strPath : info.m_strDescription});
    const int nSlot = model.AddSlot(shown.back().m_strKey, info.m_strSerial, shown.back().m_strName);
    model.StartTransfer(nSlot, SLOT_FIRMWARE, 5000);
    model.SetDone(nSlot, 1024);
    model.SetNote(nSlot, strReasonText);
    model.Finish(nSlot, SLOT_FAILED, "the terminal " + info.m_strDescription + " refused: " + strReasonText);
    CUpgradeRecord record;
    record.m_nPortKind = 2;
    record.m_strDevice = info.m_strPath;
    record.m_strDescription = info.m_strDescription;
    record.m_strSerial = info.m_strSerial;
    record.m_strReason = strReasonText;
    upgrades.push_back(record);
  }
  for (const CUnopenedTerminal& terminal : listing.m_unopened) {
    const std::string strKey = terminal.m_strPort.empty() ? terminal.m_strPath : terminal.m_strPort;
    shown.push_back({strKey, terminal.m_strSerial, terminal.m_strPath});
    const int nSlot = model.AddSlot(strKey, terminal.m_strSerial, terminal.m_strPath);
    model.Finish(nSlot, SLOT_FAILED, UnopenedTerminalReason(terminal), UnopenedTerminalBrief(terminal), true);
    CUpgradeRecord record;
    record.m_nPortKind = 2;
    record.m_strDevice = terminal.m_strPath;
    record.m_strDescription = terminal.m_strDescription;
    record.m_strSerial = terminal.m_strSerial;
    record.m_eOutcome = UPGRADE_OPEN_FAILED;
    record.m_strReason = UnopenedTerminalReason(terminal);
    upgrades.push_back(record);
  }

  // The log's lines.
  uint64_t nId = 1000;
  for (CUpgradeRecord& record : upgrades) {
    record.m_strStart = record.m_strEnd = facts.m_strStarted;
    record.m_strVersion = facts.m_strVersion;
    record.m_strHost = facts.m_strHost;
    record.m_strStation = facts.m_strStation;
    record.m_strFirmware = facts.m_strFirmware;
    record.m_bPackage = facts.m_bPackage;
    record.m_images = facts.m_images;
    const std::string strLine = WithLogId(++nId, FormatUpgradeRecord(record));
    FUZZ_CHECK_MSG(IsOneLine(strLine), strLine);
    const nlohmann::ordered_json line = StrictJson(strLine, "the log's line is JSON");
    FUZZ_CHECK(line.is_object() && line.begin().key() == "id" && line["id"] == nId);
    uint64_t nFound = 0;
    bool bOwn = false;
    FUZZ_CHECK(LogLineId(strLine, 7, nFound, &bOwn) && bOwn && nFound == nId);
    CheckCarried(line["port"]["device"], record.m_strDevice);
    CheckCarried(line["port"]["description"], record.m_strDescription);
    CheckCarried(line["port"]["serial"], record.m_strSerial);
    CheckCarried(line["station"], record.m_strStation);
    CheckCarried(line["firmware"], record.m_strFirmware);
    CheckCarried(line["reason"], record.m_strReason);
    records.Add(strLine.substr(0, strLine.size()), nId);
  }

  // The page's state, its feed's message and the metrics.
  const auto tNow = std::chrono::steady_clock::now();
  const CStationSnapshot snapshot = model.Snapshot(0);
  const std::string strState = StationStateJson(snapshot, facts, records.Newest(20), true, tNow);
  FUZZ_CHECK_MSG(IsOneLine(strState), strState);
  const nlohmann::ordered_json state = StrictJson(strState, "the state is JSON");
  // Slots at one port share its row: the later takes the earlier's place.
  FUZZ_CHECK(!shown.empty() == !state["slots"].empty() && state["slots"].size() <= shown.size());
  for (const nlohmann::ordered_json& slot : state["slots"]) {
    bool bFound = false;
    for (const CShown& one : shown) {
      if (IsValidUtf8(one.m_strKey) && slot["port"] != one.m_strKey) continue;
      if (IsValidUtf8(one.m_strName) && slot["name"] != one.m_strName) continue;
      if (IsValidUtf8(one.m_strSerial) && slot["serial"] != one.m_strSerial) continue;
      bFound = true;
    }
    FUZZ_CHECK_MSG(bFound, slot.dump());
  }
  FUZZ_CHECK(state["history"].size() == upgrades.size());
  CheckCarried(state["station"]["name"], facts.m_strStation);
  CheckCarried(state["firmware"]["name"], facts.m_strFirmware);

  const std::string strEvent = StationStateEvent(strState);
  FUZZ_CHECK(strEvent.rfind("event: state\ndata: ", 0) == 0);
  FUZZ_CHECK(strEvent.size() >= 2 && strEvent.compare(strEvent.size() - 2, 2, "\n\n") == 0);
  FUZZ_CHECK(strEvent.find('\n', 13) == strEvent.size() - 2 && strEvent.find('\r') == std::string::npos);

  const std::string strMetrics = StationMetricsText(snapshot, facts, tNow);
  const std::string strProblem = ExpositionProblem(strMetrics);
  FUZZ_CHECK_MSG(strProblem.empty(), strProblem);
  std::setlocale(LC_CTYPE, "C");
  return 0;
}
