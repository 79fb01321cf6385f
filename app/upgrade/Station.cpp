#include "app/upgrade/Station.h"

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/firmware/Firmware.h"
#include "app/screen/BoardView.h"
#include "app/screen/RunReport.h"
#include "app/screen/SlotProgress.h"
#include "app/screen/StationModel.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/RunContext.h"
#include "app/upgrade/TerminalUpgrade.h"
#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/StopSignals.h"
#include "platform/WakeSignal.h"
#include "protocol/Timeouts.h"

namespace {

// How a terminal of a station shows on standard output when the board has no live rows.
enum EStationText {
  STATION_TEXT_AS_ONE_AFTER_ANOTHER,  // its "USB Port:" line, its dots and its outcome, as -USB prints them
  STATION_TEXT_OUTCOME_LINE,          // one line: its outcome (the watch station's events)
};

// The line that tells how the upgrade ended: "Upgraded: NAME", "Failed: NAME:
// REASON", "Not opened: NAME: REASON".
std::string OutcomeLine(const CTerminalUpgrade& upgrade) {
  const std::string strName = upgrade.Name();
  const std::string strReason = upgrade.Reason().empty() ? std::string() : ": " + upgrade.Reason();
  switch (upgrade.Outcome()) {
    case UPGRADE_SUCCESS: return "Upgraded: " + strName;
    case UPGRADE_OPEN_FAILED: return "Not opened: " + strName + strReason;
    case UPGRADE_INTERRUPTED: return "Interrupted: " + strName;
    default: return "Failed: " + strName + strReason;
  }
}

// A terminal's transfers as its slot of the model, and, for a text kept
// whole, one dot per DataBlock written.
class CStationMarks : public CTransferObserver {
 public:
  CStationMarks(CStationModel& model, int nSlot, std::string* pstrDots) : m_slot(model, nSlot), m_pstrDots(pstrDots) {}
  void OnTransferStart(int nCode, uint32_t nLength) override { m_slot.OnTransferStart(nCode, nLength); }
  void OnBlockWritten(bool bResend) override {
    if (m_pstrDots != nullptr) *m_pstrDots += '.';
    m_slot.OnBlockWritten(bResend);
  }
  void OnBlockAccepted(uint32_t nDone) override { m_slot.OnBlockAccepted(nDone); }
  void OnAnswerMissed(int nFailures, int nFailuresMax) override { m_slot.OnAnswerMissed(nFailures, nFailuresMax); }

 private:
  CSlotProgress m_slot;
  std::string* const m_pstrDots;
};

ESlotState SlotStateOf(EUpgradeOutcome eOutcome) {
  switch (eOutcome) {
    case UPGRADE_SUCCESS: return SLOT_UPGRADED;
    case UPGRADE_INTERRUPTED: return SLOT_INTERRUPTED;
    default: return SLOT_FAILED;
  }
}

// A terminal of a station, on its upgrade's thread: it only updates the
// model, which the view draws. Its reasons go to standard error with its
// name; with live rows its transfer is its row and its end one outcome line,
// else its text is kept and said whole once it ended (eText).
class CStationVoice : public CUpgradeVoice {
 public:
  CStationVoice(CStationModel& model, bool bLive, const CTerminalUpgrade& upgrade, EStationText eText)
      : m_model(model),
        m_strName(upgrade.Name()),
        m_bKeepText(!bLive && eText == STATION_TEXT_AS_ONE_AFTER_ANOTHER),
        m_nSlot(model.AddSlot(upgrade.Target().m_info.m_strPath, upgrade.Target().m_info.m_strSerial, m_strName)),
        m_marks(model, m_nSlot, m_bKeepText ? &m_strOutput : nullptr) {}
  ~CStationVoice() override {
    // Cut by a stop: the slot says so (a finished slot takes no more).
    m_model.Finish(m_nSlot, SLOT_INTERRUPTED, "interrupted");
  }
  CStationVoice(const CStationVoice&) = delete;
  CStationVoice& operator=(const CStationVoice&) = delete;

  void BeforeOpen() override {
    if (m_bKeepText) m_strOutput += "USB Port:" + m_strName + "\n";
  }
  void Say(const std::string& strLine) override {
    if (!strLine.empty()) m_model.Say(STREAM_ERROR, "brimload: " + m_strName + ": " + strLine);
  }
  bool LinkSaysOpenFailure() override { return false; }
  CTransferObserver* Observer() override { return &m_marks; }
  void Ended(const CTerminalUpgrade& upgrade) override {
    m_model.Finish(m_nSlot, SlotStateOf(upgrade.Outcome()), upgrade.Reason());
    if (m_bKeepText) {
      if (upgrade.WasOpened())
        m_strOutput += std::string(upgrade.Outcome() != UPGRADE_SUCCESS ? "\nFailure !!! - Upgrade fail!!" : "") + "\n";
      m_model.Say(STREAM_OUTPUT, m_strOutput);
    } else {
      m_model.Say(STREAM_OUTPUT, OutcomeLine(upgrade) + "\n");
    }
  }

 private:
  CStationModel& m_model;
  const std::string m_strName;
  const bool m_bKeepText;
  const int m_nSlot;
  std::string m_strOutput;
  CStationMarks m_marks;
};

// The model and the one thread that draws it, for the length of a station.
class CStationScreen {
 public:
  explicit CStationScreen(bool bCountsRow) : m_view(m_model, Settings(bCountsRow)) {}
  // False when the drawing thread cannot be had: nothing would be shown.
  bool Start() {
    if (m_view.Start()) return true;
    WriteErrorLine("brimload: cannot start the thread that draws the terminals");
    return false;
  }
  CStationModel& Model() { return m_model; }
  bool IsLive() const { return m_view.IsLive(); }

 private:
  static CBoardView::CSettings Settings(bool bCountsRow) {
    CBoardView::CSettings settings = CBoardView::StandardSettings(CBoardView::WantsLiveRows());
    settings.m_bCountsRow = bCountsRow && settings.m_bLive;
    return settings;
  }
  // Declared first: the view, which draws it, goes before it.
  CStationModel m_model;
  CBoardView m_view;
};

CUpgradeTarget UsbTarget(const CTerminalInfo& info) {
  CUpgradeTarget target;
  target.m_nPortKind = PORT_USB;
  target.m_info = info;
  return target;
}

}  // namespace

bool UpgradeInParallel(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware,
                       const std::vector<CTerminalInfo>& terminals) {
  CStationScreen screen(false);
  if (!screen.Start()) return false;
  CStationModel& model = screen.Model();
  const bool bLive = screen.IsLive();
  // Declared after the screen: every upgrade, its thread joined, goes before it.
  std::vector<std::unique_ptr<CTerminalUpgrade>> upgrades;
  bool bEveryTerminalUpgraded = !terminals.empty();
  for (const CTerminalInfo& info : terminals) {
    auto pUpgrade = std::make_unique<CTerminalUpgrade>(context, pFirmware, UsbTarget(info));
    CTerminalUpgrade& upgrade = *pUpgrade;
    if (!upgrade.Start([&upgrade, &model, bLive] {
          CStationVoice voice(model, bLive, upgrade, STATION_TEXT_AS_ONE_AFTER_ANOTHER);
          upgrade.Run(voice);
        })) {
      CStationVoice voice(model, bLive, upgrade, STATION_TEXT_AS_ONE_AFTER_ANOTHER);
      upgrade.RecordUnreached(UPGRADE_FAILED, "no thread could be started for its upgrade", voice);
      bEveryTerminalUpgraded = false;
    }
    upgrades.push_back(std::move(pUpgrade));
  }
  for (std::unique_ptr<CTerminalUpgrade>& pUpgrade : upgrades) {
    pUpgrade->Join();
    if (pUpgrade->Outcome() != UPGRADE_SUCCESS) bEveryTerminalUpgraded = false;
  }
  return bEveryTerminalUpgraded;
}

namespace {

class CWatchStation {
 public:
  CWatchStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware)
      : m_context(context), m_pFirmware(pFirmware), m_screen(true) {}
  ~CWatchStation();
  CWatchStation(const CWatchStation&) = delete;
  CWatchStation& operator=(const CWatchStation&) = delete;

  int Run();

 private:
  // One upgrade under way; its thread marks it ended as its last act.
  struct CStationUpgrade {
    std::unique_ptr<CTerminalUpgrade> m_pUpgrade;
    std::atomic<bool> m_bEnded{false};
  };

  // Takes what a listing of the bus found; the generation it saw.
  uint64_t Scan(CBusWatcher& watcher);
  void Start(const CTerminalInfo& info);
  void Reap(bool bAll);
  void Say(EStream eStream, const std::string& strText) { m_screen.Model().Say(eStream, strText); }
  CRunStop& Stop() { return *m_context.m_pStop; }

  const CRunContext& m_context;
  const std::shared_ptr<const CFirmware> m_pFirmware;
  CStationScreen m_screen;
  // Woken by an upgrade that ended and by the stop request.
  CWakeSignal m_wake;
  // The plug-ins of the last listing, with their paths: one in it is no new
  // plug-in. A terminal swapped in at the same path is another plug-in.
  std::map<uint64_t, std::string> m_present;
  // The terminals present that could not be opened, by path: each said once.
  std::set<std::string> m_presentUnopened;
  // Declared after the screen: every upgrade, its thread joined, goes before it.
  std::list<CStationUpgrade> m_underWay;
};

CWatchStation::~CWatchStation() {
  Stop().SetStationWake(nullptr);
  Reap(true);
}

void CWatchStation::Start(const CTerminalInfo& info) {
  CStationUpgrade& entry = m_underWay.emplace_back();
  entry.m_pUpgrade = std::make_unique<CTerminalUpgrade>(m_context, m_pFirmware, UsbTarget(info));
  CTerminalUpgrade& upgrade = *entry.m_pUpgrade;
  Say(STREAM_OUTPUT, "Started: " + info.m_strDescription + "\n");
  CStationModel& model = m_screen.Model();
  const bool bLive = m_screen.IsLive();
  const bool bStarted = upgrade.Start([this, &upgrade, &entry, &model, bLive] {
    {
      CStationVoice voice(model, bLive, upgrade, STATION_TEXT_OUTCOME_LINE);
      upgrade.Run(voice);
    }
    entry.m_bEnded.store(true);
    m_wake.Signal();
  });
  if (!bStarted) {
    CStationVoice voice(model, bLive, upgrade, STATION_TEXT_OUTCOME_LINE);
    upgrade.RecordUnreached(UPGRADE_FAILED, "no thread could be started for its upgrade", voice);
    voice.Ended(upgrade);
    entry.m_bEnded.store(true);
  }
}

void CWatchStation::Reap(bool bAll) {
  for (auto it = m_underWay.begin(); it != m_underWay.end();) {
    if (!bAll && !it->m_bEnded.load()) {
      ++it;
      continue;
    }
    it->m_pUpgrade->Join();
    it = m_underWay.erase(it);
  }
}

uint64_t CWatchStation::Scan(CBusWatcher& watcher) {
  const CBusListing listing = watcher.List();
  std::map<uint64_t, std::string> present;
  for (const CTerminalInfo& info : listing.m_terminals) present.emplace(info.m_nPlugIn, info.m_strPath);
  std::set<std::string> presentUnopened;
  for (const CUnopenedTerminal& terminal : listing.m_unopened) presentUnopened.insert(terminal.m_strPath);
  for (const auto& [nPlugIn, strPath] : m_present)
    if (present.count(nPlugIn) == 0) Say(STREAM_OUTPUT, "Unplugged: " + strPath + "\n");
  for (const std::string& strPath : m_presentUnopened)
    if (presentUnopened.count(strPath) == 0) Say(STREAM_OUTPUT, "Unplugged: " + strPath + "\n");
  for (const CTerminalInfo& info : listing.m_terminals) {
    if (m_present.count(info.m_nPlugIn) != 0) continue;
    Say(STREAM_OUTPUT, "Plugged in: " + info.m_strDescription + " at " + info.m_strPath + "\n");
    Start(info);
  }
  for (const CUnopenedTerminal& terminal : listing.m_unopened) {
    if (m_presentUnopened.count(terminal.m_strPath) != 0) continue;
    // Present but not to be opened: a failure of this plug-in, said once.
    Say(STREAM_OUTPUT, "Plugged in: " + terminal.m_strPath + "\n");
    const std::string strReason = UnopenedTerminalReason(terminal);
    Say(STREAM_ERROR, "brimload: " + strReason);
    CTerminalInfo info;
    info.m_strPath = terminal.m_strPath;
    CTerminalUpgrade upgrade(m_context, m_pFirmware, UsbTarget(info));
    CStationVoice voice(m_screen.Model(), m_screen.IsLive(), upgrade, STATION_TEXT_OUTCOME_LINE);
    upgrade.RecordUnreached(UPGRADE_OPEN_FAILED, strReason, voice);
    voice.Ended(upgrade);
  }
  m_present = std::move(present);
  m_presentUnopened = std::move(presentUnopened);
  return listing.m_nGeneration;
}

int CWatchStation::Run() {
  if (!m_wake.IsValid()) {
    WriteErrorLine("brimload: cannot create the station's wake signal");
    return 1;
  }
  // The run's watcher, or one of the station's own.
  std::unique_ptr<CBusWatcher> pOwnWatcher;
  CBusWatcher* pWatcher = m_context.m_pWatcher;
  if (pWatcher == nullptr) {
    pOwnWatcher = std::make_unique<CBusWatcher>(*m_context.m_pBus);
    std::string strReason;
    if (!pOwnWatcher->Start(strReason)) {
      WriteErrorLine("brimload: cannot watch the USB bus: %s", strReason.c_str());
      return 1;
    }
    pWatcher = pOwnWatcher.get();
  }
  if (!m_screen.Start()) return 1;
  Stop().SetStationWake(&m_wake);
  if (!pWatcher->HasChangeEvents())
    Say(STREAM_ERROR, "brimload: no device-change notification: the bus is listed every " +
                          std::to_string(WATCHER_RELIST_MS / 1000) + " s instead");
  Say(STREAM_ERROR, "brimload: watching for KT-7R terminals on USB; Ctrl-C stops taking new ones");
  uint64_t nSeen = Scan(*pWatcher);
  while (Stop().StationStopSignal() == 0 && !Stop().IsInterrupted()) {
    // A plug-in, a removal, the periodic listing's findings, an upgrade that
    // ended or the stop; the wait is bounded all the same.
    const uint64_t nGeneration = pWatcher->WaitForChange(nSeen, m_wake, MONITOR_WAIT_MS);
    // Taken back before what it announces is looked at: a later one stays.
    m_wake.Clear();
    Reap(false);
    if (Stop().StationStopSignal() != 0 || Stop().IsInterrupted()) break;
    if (nGeneration != nSeen) nSeen = Scan(*pWatcher);
  }
  Stop().EndIfInterrupted();
  Say(STREAM_ERROR, std::string("brimload: ") + CStopSignals::Name(Stop().StationStopSignal()) +
                        ": no new terminals; the upgrades under way finish");
  Reap(true);
  Stop().EndIfInterrupted();
  const CSlotCounts counts = m_screen.Model().Counts();
  const int nFailed = counts.m_nFailed + counts.m_nInterrupted;
  Say(STREAM_OUTPUT, "Upgraded: " + std::to_string(counts.m_nUpgraded) + "  Failed: " + std::to_string(nFailed) + "\n");
  return nFailed == 0 ? 0 : 1;
}

}  // namespace

int RunWatchStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware) {
  CWatchStation station(context, pFirmware);
  return station.Run();
}
