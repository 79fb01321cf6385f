#include "app/upgrade/Station.h"

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/firmware/Firmware.h"
#include "app/screen/RowProgress.h"
#include "app/screen/RunReport.h"
#include "app/screen/TerminalBoard.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/RunContext.h"
#include "app/upgrade/TerminalUpgrade.h"
#include "link/TerminalLink.h"
#include "platform/StopSignals.h"
#include "platform/WakeSignal.h"
#include "protocol/Timeouts.h"

namespace {

// Without device-change notification the bus is listed this often instead.
constexpr int STATION_POLL_MS = 2000;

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

// The marks of a terminal whose text is kept: one dot per DataBlock written, or none.
class CKeptMarks : public CTransferObserver {
 public:
  CKeptMarks(std::string& strOutput, bool bDots) : m_strOutput(strOutput), m_bDots(bDots) {}
  void OnTransferStart(int, uint32_t) override {}
  void OnBlockWritten(bool) override {
    if (m_bDots) m_strOutput += '.';
  }
  void OnBlockAccepted(uint32_t) override {}

 private:
  std::string& m_strOutput;
  const bool m_bDots;
};

// A terminal of a station: its reasons go to standard error with its name;
// with live rows its transfer is its row, else its text is kept and shown
// whole once it ended.
class CStationVoice : public CUpgradeVoice {
 public:
  CStationVoice(CTerminalBoard& board, std::string strName, EStationText eText)
      : m_board(board), m_strName(std::move(strName)), m_eText(eText),
        m_marks(m_strOutput, eText == STATION_TEXT_AS_ONE_AFTER_ANOTHER) {
    if (m_board.IsLive()) m_progress.emplace(m_board, m_strName);
  }
  void BeforeOpen() override {
    if (!m_board.IsLive() && m_eText == STATION_TEXT_AS_ONE_AFTER_ANOTHER)
      m_strOutput += "USB Port:" + m_strName + "\n";
  }
  void TransferEnded() override {}
  void Say(const std::string& strLine) override {
    if (!strLine.empty()) m_board.PrintError("brimload: " + m_strName + ": " + strLine);
  }
  bool LinkSaysOpenFailure() override { return false; }
  CTransferObserver* Observer() override {
    if (m_progress) return &*m_progress;
    return &m_marks;
  }
  void Ended(const CTerminalUpgrade& upgrade) override {
    m_progress.reset();
    if (!m_board.IsLive() && m_eText == STATION_TEXT_AS_ONE_AFTER_ANOTHER) {
      if (upgrade.WasOpened())
        m_strOutput += std::string(upgrade.Outcome() != UPGRADE_SUCCESS ? "\nFailure !!! - Upgrade fail!!" : "") + "\n";
      m_board.PrintOutput(m_strOutput);
    } else {
      m_board.PrintOutput(OutcomeLine(upgrade) + "\n");
    }
  }
 private:
  CTerminalBoard& m_board;
  const std::string m_strName;
  const EStationText m_eText;
  std::string m_strOutput;
  CKeptMarks m_marks;
  std::optional<CRowProgress> m_progress;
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
  CTerminalBoard board(CTerminalBoard::WantsLiveRows());
  // Declared after the board: every upgrade, its thread joined, goes before it.
  std::vector<std::unique_ptr<CTerminalUpgrade>> upgrades;
  bool bEveryTerminalUpgraded = !terminals.empty();
  for (const CTerminalInfo& info : terminals) {
    auto pUpgrade = std::make_unique<CTerminalUpgrade>(context, pFirmware, UsbTarget(info));
    CTerminalUpgrade& upgrade = *pUpgrade;
    if (!upgrade.Start([&upgrade, &board] {
          CStationVoice voice(board, upgrade.Name(), STATION_TEXT_AS_ONE_AFTER_ANOTHER);
          upgrade.Run(voice);
        })) {
      CStationVoice voice(board, upgrade.Name(), STATION_TEXT_AS_ONE_AFTER_ANOTHER);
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
      : m_context(context),
        m_pFirmware(pFirmware),
        m_listing(*context.m_pBus),
        m_board(CTerminalBoard::WantsLiveRows()) {}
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

  void Scan();
  void Start(const CTerminalInfo& info);
  void Reap(bool bAll);
  std::string Counts() const;
  void ShowCounts();
  CRunStop& Stop() { return *m_context.m_pStop; }

  const CRunContext& m_context;
  const std::shared_ptr<const CFirmware> m_pFirmware;
  CTerminalLink m_listing;
  CTerminalBoard m_board;
  // Woken by an upgrade that ended and by the stop request.
  CWakeSignal m_wake;
  // The device paths of the last listing: a path in it is no new plug-in.
  std::set<std::string> m_present;
  std::list<CStationUpgrade> m_underWay;
  int m_nUpgraded = 0;
  int m_nFailed = 0;
  int m_nCountsRow = -1;
};

CWatchStation::~CWatchStation() {
  Stop().SetStationWake(nullptr);
  Reap(true);
}

std::string CWatchStation::Counts() const {
  return "Upgraded: " + std::to_string(m_nUpgraded) + "  Failed: " + std::to_string(m_nFailed) +
         "  Under way: " + std::to_string(m_underWay.size());
}

void CWatchStation::ShowCounts() {
  if (m_nCountsRow >= 0) m_board.SetRow(m_nCountsRow, Counts());
}

void CWatchStation::Start(const CTerminalInfo& info) {
  CStationUpgrade& entry = m_underWay.emplace_back();
  entry.m_pUpgrade = std::make_unique<CTerminalUpgrade>(m_context, m_pFirmware, UsbTarget(info));
  CTerminalUpgrade& upgrade = *entry.m_pUpgrade;
  m_board.PrintOutput("Started: " + info.m_strDescription + "\n");
  const bool bStarted = upgrade.Start([this, &upgrade, &entry] {
    CStationVoice voice(m_board, upgrade.Name(), STATION_TEXT_OUTCOME_LINE);
    upgrade.Run(voice);
    entry.m_bEnded.store(true);
    m_wake.Signal();
  });
  if (!bStarted) {
    CStationVoice voice(m_board, upgrade.Name(), STATION_TEXT_OUTCOME_LINE);
    upgrade.RecordUnreached(UPGRADE_FAILED, "no thread could be started for its upgrade", voice);
    m_board.PrintOutput(OutcomeLine(upgrade) + "\n");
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
    if (it->m_pUpgrade->Outcome() == UPGRADE_SUCCESS)
      ++m_nUpgraded;
    else
      ++m_nFailed;
    it = m_underWay.erase(it);
  }
  ShowCounts();
}

void CWatchStation::Scan() {
  m_listing.EnumerateTerminals();
  const std::vector<CTerminalInfo> terminals = m_listing.GetTerminals();
  const std::vector<CUnopenedTerminal> unopened = m_listing.GetUnopenedTerminals();
  std::set<std::string> present;
  for (const CTerminalInfo& info : terminals) present.insert(info.m_strPath);
  for (const CUnopenedTerminal& terminal : unopened) present.insert(terminal.m_strPath);
  for (const std::string& strPath : m_present)
    if (present.count(strPath) == 0) m_board.PrintOutput("Unplugged: " + strPath + "\n");
  for (const CTerminalInfo& info : terminals) {
    if (m_present.count(info.m_strPath) != 0) continue;
    m_board.PrintOutput("Plugged in: " + info.m_strDescription + " at " + info.m_strPath + "\n");
    Start(info);
  }
  for (const CUnopenedTerminal& terminal : unopened) {
    if (m_present.count(terminal.m_strPath) != 0) continue;
    // Present but not to be opened: a failure of this plug-in, said once.
    m_board.PrintOutput("Plugged in: " + terminal.m_strPath + "\n");
    const std::string strReason = UnopenedTerminalReason(terminal);
    m_board.PrintError("brimload: " + strReason);
    CTerminalInfo info;
    info.m_strPath = terminal.m_strPath;
    CTerminalUpgrade upgrade(m_context, m_pFirmware, UsbTarget(info));
    CStationVoice voice(m_board, upgrade.Name(), STATION_TEXT_OUTCOME_LINE);
    upgrade.RecordUnreached(UPGRADE_OPEN_FAILED, strReason, voice);
    m_board.PrintOutput(OutcomeLine(upgrade) + "\n");
    ++m_nFailed;
  }
  m_present = std::move(present);
  ShowCounts();
}

int CWatchStation::Run() {
  if (!m_wake.IsValid()) {
    m_board.PrintError("brimload: cannot create the station's wake signal");
    return 1;
  }
  Stop().SetStationWake(&m_wake);
  std::unique_ptr<CHidChangeWatch> pWatch = m_context.m_pBus->WatchChanges();
  if (!pWatch)
    m_board.PrintError("brimload: no device-change notification: the bus is listed every " +
                       std::to_string(STATION_POLL_MS / 1000) + " s instead");
  if (m_board.IsLive()) m_nCountsRow = m_board.AddRow(Counts());
  m_board.PrintError("brimload: watching for KT-7R terminals on USB; Ctrl-C stops taking new ones");
  Scan();
  while (Stop().StationStopSignal() == 0 && !Stop().IsInterrupted()) {
    bool bChanged;
    if (pWatch) {
      const CHidChangeWatch::EWait eWait = pWatch->WaitForChange(m_wake, MONITOR_WAIT_MS);
      if (eWait == CHidChangeWatch::WATCH_FAILED) {
        // Never spins: the bus is listed after the usual pause instead.
        bChanged = !m_wake.Wait(STATION_POLL_MS);
      } else {
        bChanged = eWait == CHidChangeWatch::WATCH_CHANGE;
      }
    } else {
      bChanged = !m_wake.Wait(STATION_POLL_MS);
    }
    // Taken back before what it announces is looked at: a later one stays.
    m_wake.Clear();
    Reap(false);
    if (Stop().StationStopSignal() != 0 || Stop().IsInterrupted()) break;
    if (!bChanged) continue;
    // Taken away before the listing: a change during the listing brings another.
    if (pWatch) pWatch->Drain();
    Scan();
  }
  Stop().EndIfInterrupted();
  m_board.PrintError(std::string("brimload: ") + CStopSignals::Name(Stop().StationStopSignal()) +
                     ": no new terminals; the upgrades under way finish");
  Reap(true);
  Stop().EndIfInterrupted();
  if (m_nCountsRow >= 0) m_board.RemoveRow(m_nCountsRow);
  m_board.PrintOutput("Upgraded: " + std::to_string(m_nUpgraded) + "  Failed: " + std::to_string(m_nFailed) + "\n");
  return m_nFailed == 0 ? 0 : 1;
}

}  // namespace

int RunWatchStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware) {
  CWatchStation station(context, pFirmware);
  return station.Run();
}
