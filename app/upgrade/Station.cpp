#include "app/upgrade/Station.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/firmware/Firmware.h"
#include "app/record/RecentRecords.h"
#include "app/record/SessionRecord.h"
#include "app/record/UpgradeLog.h"
#include "app/screen/BoardView.h"
#include "app/screen/NamedTerminals.h"
#include "app/screen/RunReport.h"
#include "app/model/SlotProgress.h"
#include "app/model/StationModel.h"
#include "app/serve/StationServer.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/RunContext.h"
#include "app/upgrade/RunVerdict.h"
#include "app/upgrade/TerminalUpgrade.h"
#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "platform/Console.h"
#include "platform/ConsoleLines.h"
#include "platform/HostName.h"
#include "platform/LocalClock.h"
#include "platform/ServiceNotify.h"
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

// Where a terminal's row of the board is: the USB port it is plugged into,
// which a replug keeps, else its device path.
std::string BoardKey(const CTerminalInfo& info) { return info.m_strPort.empty() ? info.m_strPath : info.m_strPort; }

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
  CStationVoice(CStationModel& model, bool bLive, const CTerminalUpgrade& upgrade, EStationText eText,
                bool bLeaveClaimed)
      : m_model(model),
        m_bLeaveClaimed(bLeaveClaimed),
        m_bLive(bLive),
        m_bOutcomeOnScreen(bLive && StandardErrorSharesOutputTerminal()),
        m_strName(upgrade.Name()),
        m_bKeepText(!bLive && eText == STATION_TEXT_AS_ONE_AFTER_ANOTHER),
        m_nSlot(model.AddSlot(BoardKey(upgrade.Target().m_info), upgrade.Target().m_info.m_strSerial, m_strName)),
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
  void Say(const std::string& strLine) override { SayLine(strLine, LINE_NOTICE); }
  void SayOfRun(const std::string& strLine) override { m_model.Say(STREAM_ERROR, "brimload: " + strLine); }
  // Why its upgrade failed or its terminal could not be opened.
  void SayReason(const std::string& strReason) override {
    if (!m_bOutcomeOnScreen) SayLine(strReason, LINE_FAILURE);
  }
  void SaySummary(const std::string& strSummary) override {
    if (!m_bOutcomeOnScreen) Say(strSummary);
  }
  bool LinkSaysOpenFailure() override { return false; }
  bool LeavesClaimedTerminalAlone() override { return m_bLeaveClaimed; }
  CTransferObserver* Observer() override { return &m_marks; }
  void Ended(const CTerminalUpgrade& upgrade) override {
    if (upgrade.WasLeftAlone()) {
      // Another run's upgrade: no row, no count of this station's.
      m_model.Withdraw(m_nSlot);
      m_model.Say(STREAM_OUTPUT, "Left alone: " + m_strName + " (in use by another run)\n");
      return;
    }
    m_model.Finish(m_nSlot, SlotStateOf(upgrade.Outcome()), upgrade.Reason(), upgrade.Brief(),
                   upgrade.Outcome() == UPGRADE_OPEN_FAILED);
    if (m_bKeepText) {
      if (upgrade.WasOpened())
        m_strOutput += std::string(upgrade.Outcome() != UPGRADE_SUCCESS ? "\nFailure !!! - Upgrade fail!!" : "") + "\n";
      m_model.Say(STREAM_OUTPUT, m_strOutput);
    } else {
      m_model.Say(STREAM_OUTPUT, OutcomeLine(upgrade) + "\n");
      // Without a board (through a pipe) the counts follow each outcome on
      // standard error, which a person may still watch.
      if (!m_bLive) m_model.Say(STREAM_ERROR, "brimload: " + CBoardView::CountsRow(m_model.TerminalCounts()));
    }
  }

 private:
  CStationModel& m_model;
  const bool m_bLeaveClaimed;
  const bool m_bLive;
  // The board's outcome line and row say why it failed, on the screen
  // standard error would write to: the reason and the summary are not
  // said twice there (a standard error of its own still gets them).
  const bool m_bOutcomeOnScreen;
  const std::string m_strName;
  const bool m_bKeepText;
  const int m_nSlot;
  std::string m_strOutput;
  CStationMarks m_marks;

  void SayLine(const std::string& strLine, ELinePriority ePriority) {
    if (!strLine.empty()) m_model.Say(STREAM_ERROR, "brimload: " + m_strName + ": " + strLine, ePriority);
  }
};

// The model and the one thread that draws it, for the length of a station.
class CStationScreen {
 public:
  CStationScreen(bool bCountsRow, bool bBell) : m_view(m_model, Settings(bCountsRow, bBell)) {}
  // False when the drawing thread cannot be had: nothing would be shown.
  bool Start() {
    if (m_view.Start()) return true;
    WriteFailureLine("brimload: cannot start the thread that draws the terminals");
    return false;
  }
  CStationModel& Model() { return m_model; }
  bool IsLive() const { return m_view.IsLive(); }
  // Everything said is written; a live board stays on the screen as it ended.
  void Stop() { m_view.Stop(); }

 private:
  static CBoardView::CSettings Settings(bool bCountsRow, bool bBell) {
    CBoardView::CSettings settings = CBoardView::StandardSettings(CBoardView::WantsLiveRows());
    settings.m_bCountsRow = bCountsRow && settings.m_bLive;
    settings.m_bBell = bBell && settings.m_bLive;
    return settings;
  }
  // Declared first: the view, which draws it, goes before it.
  CStationModel m_model;
  CBoardView m_view;
};

// The station's line for a service manager's status: the board's counts.
std::string ServiceStatusLine(const CTerminalCounts& counts) {
  return std::to_string(counts.m_nUnderWay) + " under way, " + std::to_string(counts.m_nUpgraded) + " upgraded, " +
         std::to_string(counts.m_nFailed + counts.m_nInterrupted) + " failed";
}

CUpgradeTarget UsbTarget(const CTerminalInfo& info) {
  CUpgradeTarget target;
  target.m_nPortKind = PORT_USB;
  target.m_info = info;
  return target;
}

}  // namespace

namespace {

enum EStationMode {
  STATION_PARALLEL,  // a fixed list, every terminal at once
  STATION_WATCH,     // the terminals present, then each one plugged in
};

// What --parallel and --watch share: the screen, the upgrades under way, the
// one way to stop and the end. The first stop signal takes no new terminal
// and lets those under way finish, naming them (for at most nFinishWithinS,
// when it is set: then the station cuts them and names each one cut); a
// second cuts them (the stop names each one cut). A hang-up ends the station
// as an interruption.
class CStation {
 public:
  // bBell: the board rings when a terminal fails and when none is under way any more.
  CStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware, EStationMode eMode,
           bool bBell, int nFinishWithinS)
      : m_records(context.m_pLog != nullptr ? RECENT_RECORDS_FOR_HISTORY : RECENT_RECORDS_KEPT),
        m_context(WithRecords(context, m_records)),
        m_pFirmware(pFirmware),
        m_eMode(eMode),
        m_nFinishWithinS(nFinishWithinS),
        m_screen(eMode == STATION_WATCH, bBell) {}
  ~CStation();
  CStation(const CStation&) = delete;
  CStation& operator=(const CStation&) = delete;

  // --parallel: true when every terminal was upgraded; each terminal's
  // outcome is added to outcomes.
  bool RunOver(const std::vector<CTerminalInfo>& terminals, std::vector<CTerminalOutcome>& outcomes);
  // --watch: the exit status, 0 when no terminal's last attempt failed.
  int RunWatch();

 private:
  // One upgrade under way; its thread marks it ended as its last act.
  struct CStationUpgrade {
    std::unique_ptr<CTerminalUpgrade> m_pUpgrade;
    std::atomic<bool> m_bEnded{false};
  };
  // A terminal present, by the plug-in the watcher gave it.
  struct CPresent {
    std::string m_strPath;
    std::string m_strName;
    std::string m_strKey;  // its row's on the board
  };

  // A serving station's records reach its page too.
  static CRunContext WithRecords(const CRunContext& context, CRecentRecords& records) {
    CRunContext withRecords = context;
    if (context.m_pServer != nullptr) withRecords.m_pRecords = &records;
    return withRecords;
  }
  bool Begin();
  // The page shows the model from now on; false when it cannot.
  bool Serve();
  // The page's last state, then no more: before the model goes.
  void StopServing();
  void Start(const CTerminalInfo& info);
  void Reap(bool bAll);
  // Waits for an upgrade to end, the stop or (with a watcher) a change of the
  // bus after nSeen: bounded. Takes a stop request the first time it is seen.
  uint64_t Wait(CBusWatcher* pWatcher, uint64_t nSeen);
  // The service manager, when one asks: the watchdog at its interval, the
  // counts when they changed, the stop (or bEnd, the end) once.
  void TellManager(bool bEnd = false);
  // How long a wait may be: until the watchdog is due at the latest.
  int WaitBoundMs() const;
  bool IsStopping() { return Stop().StationStopSignal() != 0 || Stop().IsInterrupted(); }
  void SayStopping();
  // How long a wait may be: until the time for the upgrades under way is up, if that comes first.
  int WaitMs() const;
  // Once the time for the upgrades under way is up: cuts those still under
  // way, records them as interrupted and names them.
  void CutWhenDue();
  // Waits for every upgrade, says the verdict and records the end; the
  // number of terminals whose last attempt failed.
  int End();
  uint64_t Scan(CBusWatcher& watcher);
  void WriteSession(const CSessionRecord& record);
  void Say(EStream eStream, const std::string& strText, ELinePriority ePriority = LINE_NOTICE) {
    m_screen.Model().Say(eStream, strText, ePriority);
  }
  CRunStop& Stop() { return *m_context.m_pStop; }
  std::string LogPath() const { return m_context.m_pLog != nullptr ? m_context.m_pLog->Path() : std::string(); }
  const char* Mode() const { return m_eMode == STATION_WATCH ? "watch" : "parallel"; }

  CRecentRecords m_records;
  const CRunContext m_context;
  const std::shared_ptr<const CFirmware> m_pFirmware;
  const EStationMode m_eMode;
  const int m_nFinishWithinS;  // 0: the upgrades under way finish on their own time-outs
  CStationScreen m_screen;
  bool m_bServing = false;
  // Woken by an upgrade that ended and by the stop request.
  CWakeSignal m_wake;
  bool m_bStopSaid = false;
  // With m_nFinishWithinS, once the stop was seen: when what is under way is cut.
  bool m_bCutDue = false;
  bool m_bCut = false;
  std::chrono::steady_clock::time_point m_tCut;
  // What the service manager was told.
  std::string m_strStatusTold;
  bool m_bStoppingTold = false;
  std::chrono::steady_clock::time_point m_tAliveDue{};
  // Said once per station: another run holds terminals of this bus.
  bool m_bOtherRunSaid = false;
  // The plug-ins of the last listing: one in it is no new plug-in. A
  // terminal swapped in at the same path is another plug-in.
  std::map<uint64_t, CPresent> m_present;
  // The plug-ins of the last listing that could not be opened: each gets
  // one record, then is left alone until it is unplugged (the watcher does
  // not open it again meanwhile). Two swapped at one path are two plug-ins.
  std::map<uint64_t, CPresent> m_presentUnopened;
  // Declared after the screen: every upgrade, its thread joined, goes before it.
  std::list<CStationUpgrade> m_underWay;
};

CStation::~CStation() {
  Stop().SetStationWake(nullptr);
  Reap(true);
  StopServing();
}

bool CStation::Begin() {
  if (!m_wake.IsValid()) {
    WriteFailureLine("brimload: cannot create the station's wake signal");
    return false;
  }
  if (!m_screen.Start()) return false;
  Stop().SetStationWake(&m_wake);
  WriteSession(BeginSessionRecord(Mode(), *m_pFirmware, m_context.m_strStation));
  return Serve();
}

bool CStation::Serve() {
  if (m_context.m_pServer == nullptr) return true;
  CStationServer::CSource source;
  source.m_pModel = &m_screen.Model();
  CStationFacts& facts = source.m_facts;
  facts.m_strMode = Mode();
  facts.m_strHost = LocalHostName();
  facts.m_strStation = m_context.m_strStation.empty() ? facts.m_strHost : m_context.m_strStation;
  facts.m_strVersion = BRIMLOAD_VERSION_TEXT;
  facts.m_strStarted = FormatLocalTimeIso8601();
  facts.m_nStartedUnix = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  facts.m_strFirmware = m_pFirmware->m_strTyped;
  facts.m_bPackage = m_pFirmware->m_bPackage;
  facts.m_sent.m_nSize = m_pFirmware->m_abBytes.size();
  facts.m_sent.m_strSha256 = m_pFirmware->m_strSha256;
  facts.m_images = m_pFirmware->m_images;
  source.m_pRecords = &m_records;
  if (m_context.m_pLog != nullptr) source.m_strLogPath = m_context.m_pLog->Path();
  std::string strReason;
  if (!m_context.m_pServer->Serve(std::move(source), strReason)) {
    WriteFailureLine("brimload: cannot serve the station page: %s", strReason.c_str());
    return false;
  }
  m_bServing = true;
  return true;
}

void CStation::StopServing() {
  if (!m_bServing) return;
  m_bServing = false;
  m_context.m_pServer->Stop();
}

void CStation::WriteSession(const CSessionRecord& record) {
  if (m_context.m_pLog == nullptr && m_context.m_pRecords == nullptr) return;
  const std::string strLine = FormatSessionRecord(record);
  CLogWrite write;
  if (m_context.m_pLog != nullptr) {
    const bool bWritten = m_context.m_pLog->WriteLine(strLine, write);
    if (!write.m_strNotice.empty()) Say(STREAM_ERROR, "brimload: " + write.m_strNotice);
    if (!bWritten) Say(STREAM_ERROR, "brimload: cannot write the log " + m_context.m_pLog->Path() + ": " + write.m_strReason);
  }
  if (m_context.m_pRecords != nullptr) m_context.m_pRecords->Add(strLine, write.m_nId);
}

void CStation::Start(const CTerminalInfo& info) {
  CStationUpgrade& entry = m_underWay.emplace_back();
  entry.m_pUpgrade = std::make_unique<CTerminalUpgrade>(m_context, m_pFirmware, UsbTarget(info));
  CTerminalUpgrade& upgrade = *entry.m_pUpgrade;
  const EStationText eText = m_eMode == STATION_WATCH ? STATION_TEXT_OUTCOME_LINE : STATION_TEXT_AS_ONE_AFTER_ANOTHER;
  if (m_eMode == STATION_WATCH) Say(STREAM_OUTPUT, "Started: " + info.m_strDescription + "\n");
  CStationModel& model = m_screen.Model();
  const bool bLive = m_screen.IsLive();
  const bool bLeaveClaimed = m_eMode == STATION_WATCH;
  const bool bStarted = upgrade.Start([this, &upgrade, &entry, &model, bLive, eText, bLeaveClaimed] {
    {
      CStationVoice voice(model, bLive, upgrade, eText, bLeaveClaimed);
      upgrade.Run(voice);
    }
    entry.m_bEnded.store(true);
    m_wake.Signal();
  });
  if (!bStarted) {
    CStationVoice voice(model, bLive, upgrade, eText, false);
    upgrade.RecordUnreached(UPGRADE_FAILED, "no thread could be started for its upgrade", voice);
    voice.Ended(upgrade);
    entry.m_bEnded.store(true);
  }
}

void CStation::Reap(bool bAll) {
  for (auto it = m_underWay.begin(); it != m_underWay.end();) {
    if (!bAll && !it->m_bEnded.load()) {
      ++it;
      continue;
    }
    it->m_pUpgrade->Join();
    if (it->m_pUpgrade->WasLeftAlone() && !m_bOtherRunSaid) {
      m_bOtherRunSaid = true;
      Say(STREAM_ERROR, "brimload: another brimload run is upgrading terminals on this bus: "
                        "this station leaves the terminals it holds alone");
    }
    it = m_underWay.erase(it);
  }
}

uint64_t CStation::Wait(CBusWatcher* pWatcher, uint64_t nSeen) {
  uint64_t nGeneration = nSeen;
  if (pWatcher != nullptr)
    nGeneration = pWatcher->WaitForChange(nSeen, m_wake, std::min(WaitMs(), WaitBoundMs()));
  else
    m_wake.Wait(std::min(WaitMs(), WaitBoundMs()));
  // Taken back before what it announces is looked at: a later one stays.
  m_wake.Clear();
  Reap(false);
  if (IsStopping()) {
    SayStopping();
    CutWhenDue();
  }
  TellManager();
  return nGeneration;
}

int CStation::WaitMs() const {
  if (!m_bCutDue || m_bCut) return MONITOR_WAIT_MS;
  const auto tLeft = m_tCut - std::chrono::steady_clock::now();
  // Rounded up, so that the wait ends at the time, not just before it.
  const auto nLeftMs = std::chrono::ceil<std::chrono::milliseconds>(tLeft).count();
  return nLeftMs <= 0 ? 0 : static_cast<int>(std::min<decltype(nLeftMs)>(nLeftMs, MONITOR_WAIT_MS));
}

void CStation::CutWhenDue() {
  if (!m_bCutDue || m_bCut || std::chrono::steady_clock::now() < m_tCut) return;
  m_bCut = true;
  const std::string strSignal = CStopSignals::Name(Stop().StationStopSignal());
  const std::string strBound = "not finished within " + std::to_string(m_nFinishWithinS) + " s";
  std::vector<CTerminalUpgrade*> underWay;
  std::vector<std::string> cut;
  for (CStationUpgrade& entry : m_underWay) {
    if (entry.m_bEnded.load()) continue;
    underWay.push_back(entry.m_pUpgrade.get());
    if (entry.m_pUpgrade->Cut("interrupted by " + strSignal + ": " + strBound))
      cut.push_back(entry.m_pUpgrade->Name());
  }
  if (!cut.empty()) {
    // Each by name, as a second signal names them: these hold a part of the
    // firmware. Said before their own ends, which the closed links bring.
    std::string strLine = "brimload: " + strSignal + ": " + strBound + ": cut short; " + std::to_string(cut.size()) +
                          (cut.size() == 1 ? " upgrade" : " upgrades") +
                          " under way recorded as interrupted; upgrade again: ";
    for (size_t i = 0; i < cut.size(); ++i) strLine += (i == 0 ? "" : ", ") + cut[i];
    Say(STREAM_ERROR, strLine, LINE_FAILURE);
  }
  for (CTerminalUpgrade* pUpgrade : underWay) pUpgrade->CloseLink();
}

void CStation::TellManager(bool bEnd) {
  const CServiceNotify* pNotify = m_context.m_pNotify;
  if (pNotify == nullptr || !pNotify->IsAsked()) return;
  const auto tNow = std::chrono::steady_clock::now();
  if (pNotify->WatchdogIntervalMs() > 0 && tNow >= m_tAliveDue) {
    pNotify->Alive();
    m_tAliveDue = tNow + std::chrono::milliseconds(pNotify->WatchdogIntervalMs());
  }
  const std::string strStatus = ServiceStatusLine(m_screen.Model().TerminalCounts());
  if (strStatus != m_strStatusTold) {
    m_strStatusTold = strStatus;
    pNotify->Status(strStatus);
  }
  if ((bEnd || IsStopping()) && !m_bStoppingTold) {
    m_bStoppingTold = true;
    pNotify->Stopping();
  }
}

int CStation::WaitBoundMs() const {
  const CServiceNotify* pNotify = m_context.m_pNotify;
  if (pNotify == nullptr || pNotify->WatchdogIntervalMs() <= 0) return MONITOR_WAIT_MS;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(m_tAliveDue - std::chrono::steady_clock::now());
  // A millisecond at least: a due watchdog is told as the wait returns.
  return static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, MONITOR_WAIT_MS));
}

void CStation::SayStopping() {
  // An interruption (a hang-up) ends a station at once; --parallel's caller
  // ends it once the closed links have ended every upgrade.
  if (m_eMode == STATION_WATCH) Stop().EndIfInterrupted();
  if (m_bStopSaid || Stop().IsInterrupted() || Stop().StationStopSignal() == 0) return;
  m_bStopSaid = true;
  if (m_nFinishWithinS > 0) {
    m_bCutDue = true;
    m_tCut = std::chrono::steady_clock::now() + std::chrono::seconds(m_nFinishWithinS);
  }
  std::vector<std::string> underWay;
  for (const CStationUpgrade& entry : m_underWay)
    if (!entry.m_bEnded.load()) underWay.push_back(entry.m_pUpgrade->Name());
  // Not in the log yet: each is said as it ends.
  const std::string strUnderWay = NamedTerminals(underWay);
  const std::string strSignal = CStopSignals::Name(Stop().StationStopSignal());
  if (underWay.empty()) {
    Say(STREAM_ERROR, "brimload: " + strSignal + ": no new terminals; none is under way");
    return;
  }
  Say(STREAM_ERROR, "brimload: " + strSignal + ": no new terminals; the upgrades under way finish: " + strUnderWay);
  if (m_nFinishWithinS > 0)
    Say(STREAM_ERROR, "brimload: " + strSignal + ": what is not finished within " + std::to_string(m_nFinishWithinS) +
                          " s is cut short and recorded as interrupted");
  Say(STREAM_ERROR, "brimload: " + strSignal + " again cuts them short: they would have to be upgraded again");
  m_screen.Model().SetFooter({"Stopping - Ctrl-C again cuts them short"});
}

int CStation::End() {
  while (!m_underWay.empty()) Wait(nullptr, 0);
  if (m_eMode == STATION_WATCH) Stop().EndIfInterrupted();
  const CSlotCounts counts = m_screen.Model().Counts();
  const CTerminalCounts terminals = m_screen.Model().TerminalCounts();
  // A terminal's last attempt is what stands: one that failed and then was upgraded is upgraded.
  const int nTerminalsFailed = terminals.m_nFailed + terminals.m_nInterrupted;
  {
    CSessionRecord record = EndSessionRecord(Mode(), m_context.m_strStation);
    record.m_nUpgrades = counts.m_nUpgraded;
    record.m_nUpgradesFailed = counts.m_nFailed;
    record.m_nUpgradesInterrupted = counts.m_nInterrupted;
    record.m_nTerminalsUpgraded = terminals.m_nUpgraded;
    record.m_nTerminalsFailed = nTerminalsFailed;
    if (Stop().StationStopSignal() != 0) record.m_strStop = CStopSignals::Name(Stop().StationStopSignal());
    WriteSession(record);
  }
  TellManager(true);
  // The page's last state has every outcome; it ends with the station.
  StopServing();
  return nTerminalsFailed;
}

uint64_t CStation::Scan(CBusWatcher& watcher) {
  const CBusListing listing = watcher.List();
  std::map<uint64_t, CPresent> present;
  for (const CTerminalInfo& info : listing.m_terminals) {
    auto it = m_present.find(info.m_nPlugIn);
    present.emplace(info.m_nPlugIn, it != m_present.end()
                                        ? it->second
                                        : CPresent{info.m_strPath, info.m_strDescription, BoardKey(info)});
  }
  std::map<uint64_t, CPresent> presentUnopened;
  for (const CUnopenedTerminal& terminal : listing.m_unopened) {
    auto it = m_presentUnopened.find(terminal.m_nPlugIn);
    presentUnopened.emplace(terminal.m_nPlugIn,
                            it != m_presentUnopened.end()
                                ? it->second
                                : CPresent{terminal.m_strPath, terminal.m_strDescription,
                                           terminal.m_strPort.empty() ? terminal.m_strPath : terminal.m_strPort});
  }
  for (const auto& [nPlugIn, terminal] : m_present) {
    if (present.count(nPlugIn) != 0) continue;
    Say(STREAM_OUTPUT, "Unplugged: " + terminal.m_strName + " at " + terminal.m_strPath + "\n");
    m_screen.Model().MarkUnplugged(terminal.m_strKey);
  }
  for (const auto& [nPlugIn, terminal] : m_presentUnopened) {
    // Opened by now (its cause passed): the same plug-in, which is upgraded below.
    if (presentUnopened.count(nPlugIn) != 0 || present.count(nPlugIn) != 0) continue;
    Say(STREAM_OUTPUT, "Unplugged: " + (terminal.m_strName.empty() ? "" : terminal.m_strName + " at ") +
                           terminal.m_strPath + "\n");
    m_screen.Model().MarkUnplugged(terminal.m_strKey);
  }
  for (const CTerminalInfo& info : listing.m_terminals) {
    if (m_present.count(info.m_nPlugIn) != 0) continue;
    // One that could not be opened before (its cause passed) was announced then.
    if (m_presentUnopened.count(info.m_nPlugIn) == 0)
      Say(STREAM_OUTPUT, "Plugged in: " + info.m_strDescription + " at " + info.m_strPath + "\n");
    Start(info);
  }
  for (const CUnopenedTerminal& terminal : listing.m_unopened) {
    if (m_presentUnopened.count(terminal.m_nPlugIn) != 0) continue;
    // Present but not to be opened: a failure of this plug-in, said and recorded once.
    Say(STREAM_OUTPUT, "Plugged in: " +
                           (terminal.m_strDescription.empty() ? "" : terminal.m_strDescription + " at ") +
                           terminal.m_strPath + "\n");
    const std::string strReason = UnopenedTerminalReason(terminal);
    Say(STREAM_ERROR, "brimload: " + strReason, LINE_FAILURE);
    CTerminalInfo info;
    info.m_strPath = terminal.m_strPath;
    info.m_strPort = terminal.m_strPort;
    info.m_strDescription = terminal.m_strDescription;
    info.m_strSerial = terminal.m_strSerial;
    info.m_nPlugIn = terminal.m_nPlugIn;
    CTerminalUpgrade upgrade(m_context, m_pFirmware, UsbTarget(info));
    CStationVoice voice(m_screen.Model(), m_screen.IsLive(), upgrade, STATION_TEXT_OUTCOME_LINE, false);
    upgrade.RecordUnreached(UPGRADE_OPEN_FAILED, strReason, voice, UnopenedTerminalBrief(terminal));
    voice.Ended(upgrade);
  }
  m_present = std::move(present);
  m_presentUnopened = std::move(presentUnopened);
  return listing.m_nGeneration;
}

bool CStation::RunOver(const std::vector<CTerminalInfo>& terminals, std::vector<CTerminalOutcome>& outcomes) {
  if (!Begin()) return false;
  for (const CTerminalInfo& info : terminals) Start(info);
  if (m_context.m_pNotify != nullptr) m_context.m_pNotify->Ready();
  TellManager();
  const int nFailed = End();
  const std::vector<CTerminalOutcome> ended = m_screen.Model().TerminalOutcomes();
  outcomes.insert(outcomes.end(), ended.begin(), ended.end());
  return !terminals.empty() && nFailed == 0;
}

int CStation::RunWatch() {
  // The run's watcher, or one of the station's own.
  std::unique_ptr<CBusWatcher> pOwnWatcher;
  CBusWatcher* pWatcher = m_context.m_pWatcher;
  if (pWatcher == nullptr) {
    pOwnWatcher = std::make_unique<CBusWatcher>(*m_context.m_pBus);
    std::string strReason;
    if (!pOwnWatcher->Start(strReason)) {
      WriteFailureLine("brimload: cannot watch the USB bus: %s", strReason.c_str());
      return 1;
    }
    pWatcher = pOwnWatcher.get();
  }
  if (!Begin()) return 1;
  if (!pWatcher->HasChangeEvents())
    Say(STREAM_ERROR, "brimload: no device-change notification: the bus is listed every " +
                          std::to_string(WATCHER_RELIST_MS / 1000) + " s instead");
  Say(STREAM_ERROR, "brimload: watching for KT-7R terminals on USB; Ctrl-C stops taking new ones");
  uint64_t nSeen = Scan(*pWatcher);
  // The bus watched, the page bound and the bus listed once: ready.
  if (m_context.m_pNotify != nullptr) m_context.m_pNotify->Ready();
  TellManager();
  while (!IsStopping()) {
    // A plug-in, a removal, the periodic listing's findings, an upgrade that
    // ended or the stop; the wait is bounded all the same (by the watchdog's
    // interval too: a loop that stops is restarted).
    const uint64_t nGeneration = Wait(pWatcher, nSeen);
    if (IsStopping()) break;
    if (nGeneration != nSeen) nSeen = Scan(*pWatcher);
    TellManager();
  }
  SayStopping();
  const int nFailed = End();
  const CSlotCounts counts = m_screen.Model().Counts();
  Say(STREAM_OUTPUT, "Upgraded: " + std::to_string(counts.m_nUpgraded) +
                         "  Failed: " + std::to_string(counts.m_nFailed + counts.m_nInterrupted) + "\n");
  // Below the board as it ended, which no longer says it is stopping.
  m_screen.Model().SetFooter({});
  m_screen.Stop();
  SayVerdict(m_screen.Model().TerminalOutcomes(), LogPath());
  return nFailed == 0 ? 0 : 1;
}

}  // namespace

bool UpgradeInParallel(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware,
                       const std::vector<CTerminalInfo>& terminals, std::vector<CTerminalOutcome>& outcomes,
                       bool bBell, int nFinishWithinS) {
  CStation station(context, pFirmware, STATION_PARALLEL, bBell, nFinishWithinS);
  return station.RunOver(terminals, outcomes);
}

int RunWatchStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware, bool bBell,
                    int nFinishWithinS) {
  CStation station(context, pFirmware, STATION_WATCH, bBell, nFinishWithinS);
  return station.RunWatch();
}
