/*
 * Upgrades terminals as they are plugged in until a stop is requested, then waits for the upgrades
 * under way. Run waits for a change or a wake-up, lets Reap join and count what has ended, and
 * lets Scan compare a new listing with the last one and start an upgrade for each new path. The
 * list, the counters and m_present belong to the thread in Run; the upgrade threads share only the
 * board, the wake signal and their own entry's m_bEnded.
 */
#include "app/WatchStation.h"

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/BoardUpgrade.h"
#include "app/InterruptWatch.h"
#include "app/RunReport.h"
#include "app/TerminalBoard.h"
#include "app/TerminalUpgrade.h"
#include "link/TerminalLink.h"
#include "platform/StopSignals.h"
#include "platform/WakeSignal.h"
#include "protocol/Timeouts.h"

namespace {

// Without device-change notification the bus is listed this often instead.
constexpr int STATION_POLL_MS = 2000;

class CWatchStation {
 public:
  CWatchStation(CTerminalLink& listing, const CRunFirmware& firmware)
      : m_listing(listing), m_firmware(firmware), m_board(CTerminalBoard::WantsLiveRows()) {}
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

  CTerminalLink& m_listing;
  const CRunFirmware& m_firmware;
  CTerminalBoard m_board;
  // Woken by an upgrade that ended and by the stop request.
  CWakeSignal m_wake;
  // The device paths of the last listing: a path in it is no new plug-in.
  std::set<std::string> m_present;
  // A list, because each thread holds a reference to its entry: adding or erasing other entries
  // does not move it.
  std::list<CStationUpgrade> m_underWay;
  int m_nUpgraded = 0;
  int m_nFailed = 0;
  // Negative as long as no counts row has been added, which is how it stays on a board without
  // live rows.
  int m_nCountsRow = -1;
};

// Takes back the pointer to m_wake that Run handed out, before that member goes, and then joins
// the threads that still refer to this object.
CWatchStation::~CWatchStation() {
  SetStopFinishesUpgrades(nullptr);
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
  // The entry joins the list before its thread starts, since the thread keeps a reference to it.
  CStationUpgrade& entry = m_underWay.emplace_back();
  entry.m_pUpgrade = std::make_unique<CTerminalUpgrade>(m_listing.Bus(), m_firmware);
  CTerminalUpgrade& upgrade = *entry.m_pUpgrade;
  m_board.PrintOutput("Started: " + info.m_strDescription + "\n");
  const bool bStarted = upgrade.Start([this, &upgrade, &entry, info] {
    UpgradeOnBoard(upgrade, info, m_board, BOARD_TEXT_OUTCOME_LINE);
    // Set before the signal, so that the woken loop finds the entry ended. The other way round,
    // Reap could look too early and leave the entry until another wake-up.
    entry.m_bEnded.store(true);
    m_wake.Signal();
  });
  if (!bStarted) {
    upgrade.RecordUsbPort(info.m_strPath, info.m_strDescription, info.m_strSerial);
    upgrade.Finish(UPGRADE_FAILED, "no thread could be started for its upgrade");
    m_board.PrintOutput(OutcomeLine(upgrade, info.m_strDescription) + "\n");
    // Marked by hand, as no thread will do it: the next Reap then counts the failure, and its Join
    // returns at once.
    entry.m_bEnded.store(true);
  }
}

// Without bAll, only ended upgrades are joined, so the loop is not held up by a running one. With
// bAll, each join waits for its upgrade to end.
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
    // Erasing destroys the upgrade and closes its link, so the outcome is counted first.
    it = m_underWay.erase(it);
  }
  ShowCounts();
}

// Works on the difference between two listings. With A and B in m_present and B and C listed now,
// A is reported unplugged, C is started and B is left alone.
void CWatchStation::Scan() {
  m_listing.EnumerateTerminals();
  const std::vector<CTerminalInfo> terminals = m_listing.GetTerminals();
  const std::vector<CUnopenedTerminal> unopened = m_listing.GetUnopenedTerminals();
  std::set<std::string> present;
  for (const CTerminalInfo& info : terminals) present.insert(info.m_strPath);
  // Terminals that could not be opened count as present too, so that their failure is not repeated
  // at every listing.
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
    // Serves only to write the log record: it opens nothing, starts no thread and leaves the
    // listing link open when it goes. As it never enters m_underWay, its failure is counted here.
    CTerminalUpgrade upgrade(m_listing, m_firmware);
    upgrade.RecordUsbPort(terminal.m_strPath, "", "");
    upgrade.Finish(UPGRADE_OPEN_FAILED, strReason);
    m_board.PrintOutput(OutcomeLine(upgrade, terminal.m_strPath) + "\n");
    ++m_nFailed;
  }
  // Replaced only now, because the loops above compare with the previous listing.
  m_present = std::move(present);
  ShowCounts();
}

int CWatchStation::Run() {
  if (!m_wake.IsValid()) {
    m_board.PrintError("brimload: cannot create the station's wake signal");
    return 1;
  }
  SetStopFinishesUpgrades(&m_wake);
  // The watch starts before the first Scan, so a terminal plugged in between the two is not
  // missed.
  std::unique_ptr<CHidChangeWatch> pWatch = m_listing.Bus().WatchChanges();
  if (!pWatch)
    m_board.PrintError("brimload: no device-change notification: the bus is listed every " +
                       std::to_string(STATION_POLL_MS / 1000) + " s instead");
  if (m_board.IsLive()) m_nCountsRow = m_board.AddRow(Counts());
  m_board.PrintError("brimload: watching for KT-7R terminals on USB; Ctrl-C stops taking new ones");
  // m_present is still empty, so terminals that were plugged in before the start are taken as new.
  Scan();
  while (StopRequestSignal() == 0) {
    bool bChanged;
    if (pWatch) {
      const CHidChangeWatch::EWait eWait = pWatch->WaitForChange(m_wake, MONITOR_WAIT_MS);
      if (eWait == CHidChangeWatch::WATCH_FAILED) {
        // Never spins: the bus is listed after the usual pause instead.
        bChanged = !m_wake.Wait(STATION_POLL_MS);
      } else {
        // A wake-up or an elapsed wait is no change: the loop then reaps but does not list the
        // bus.
        bChanged = eWait == CHidChangeWatch::WATCH_CHANGE;
      }
    } else {
      // Here it is the elapsed pause that calls for a listing; a wake-up only leads to a Reap and
      // a new pause.
      bChanged = !m_wake.Wait(STATION_POLL_MS);
    }
    // Taken back before what it announces is looked at: a later one stays.
    m_wake.Clear();
    Reap(false);
    // Asked again after the wait, so that a stop request that ended it starts no further upgrades.
    if (StopRequestSignal() != 0) break;
    if (!bChanged) continue;
    // Taken away before the listing: a change during the listing brings another.
    if (pWatch) pWatch->Drain();
    Scan();
  }
  m_board.PrintError(std::string("brimload: ") + CStopSignals::Name(StopRequestSignal()) +
                     ": no new terminals; the upgrades under way finish");
  Reap(true);
  if (m_nCountsRow >= 0) m_board.RemoveRow(m_nCountsRow);
  m_board.PrintOutput("Upgraded: " + std::to_string(m_nUpgraded) + "  Failed: " + std::to_string(m_nFailed) + "\n");
  // The exit status is 0 when nothing failed, even if no terminal came.
  return m_nFailed == 0 ? 0 : 1;
}

}  // namespace

int RunWatchStation(CTerminalLink& listing, const CRunFirmware& firmware) {
  CWatchStation station(listing, firmware);
  return station.Run();
}
