#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ConsoleLines.h"

// Where an upgrade of a run that upgrades several terminals at once stands.
enum ESlotState {
  SLOT_OPENING,     // its link is being opened
  SLOT_TIME_STAMP,  // the time stamp is under way
  SLOT_FIRMWARE,    // the firmware is under way
  SLOT_UPGRADED,
  SLOT_FAILED,  // not opened, or the upgrade failed
  SLOT_INTERRUPTED,
};

// Which stream a text of the journal is for.
enum EStream {
  STREAM_OUTPUT,  // standard output: the text as it is, line ends included
  STREAM_ERROR,   // standard error: one line, without its line end
};

// One terminal's upgrade, as the views see it (a copy).
struct CSlot {
  int m_nId = 0;
  std::string m_strPath, m_strSerial, m_strName;  // name: the terminal's description
  ESlotState m_eState = SLOT_OPENING;
  uint32_t m_nDone = 0, m_nTotal = 0, m_nResends = 0;  // of the transfer under way
  std::string m_strNote;                               // "no answer, try 2 of 5", or empty
  std::string m_strReason;                             // why it failed, or empty
  // What the row and the verdict say of its end: the brief given to Finish
  // ("refused the firmware"), else the reason; empty while under way.
  std::string m_strBrief;
  bool m_bUnplugged = false;  // finished, and its terminal unplugged since
  // m_tProgress: the transfer's start or its last block accepted.
  std::chrono::steady_clock::time_point m_tStart, m_tPhaseStart, m_tProgress, m_tEnd;
};

// How many upgrades (attempts) ended how, since the model was made.
struct CSlotCounts {
  int m_nUpgraded = 0;
  int m_nFailed = 0;
  int m_nInterrupted = 0;
  int m_nUnderWay = 0;
};

// A terminal's last finished attempt. A terminal is known by its serial
// number, or by its path when it tells none (or by its one slot when it
// tells neither).
struct CTerminalOutcome {
  std::string m_strName, m_strPath, m_strSerial;  // as that attempt had them
  ESlotState m_eState = SLOT_UPGRADED;            // SLOT_UPGRADED, SLOT_FAILED or SLOT_INTERRUPTED
  std::string m_strBrief;                         // as CSlot::m_strBrief
  std::string m_strReason;
};

// How many terminals stand how: each counted once, as under way while an
// attempt of it is, else by its last attempt. A terminal that failed and was
// upgraded on a later attempt counts as upgraded.
struct CTerminalCounts {
  int m_nUpgraded = 0;
  int m_nFailed = 0;
  int m_nInterrupted = 0;
  int m_nUnderWay = 0;  // the upgrades under way
};

// The upper bounds of the upgrade durations' classes, in seconds, from a
// terminal that is not opened to one that takes half an hour over a noisy line.
inline constexpr std::array<double, 9> UPGRADE_DURATION_BOUNDS = {1, 5, 10, 30, 60, 120, 300, 600, 1800};

// What the station's upgrades came to since the model was made, for its
// metrics: fixed in size however long the station runs.
struct CUpgradeTotals {
  // Upgrades by their outcome in the log.
  uint64_t m_nUpgraded = 0;
  uint64_t m_nFailed = 0;      // the upgrade failed
  uint64_t m_nOpenFailed = 0;  // the terminal could not be opened
  uint64_t m_nInterrupted = 0;
  // Whole upgrades, from the slot's start to its end, by class: how many fell
  // at or under each bound and not under the one before; the last, over them all.
  std::array<uint64_t, UPGRADE_DURATION_BOUNDS.size() + 1> m_anDurations{};
  double m_dDurationSeconds = 0;  // their sum
  // Bytes of firmware the terminals accepted, and blocks of firmware sent again.
  uint64_t m_nBytesSent = 0;
  uint64_t m_nResends = 0;
};

struct CJournalEntry {
  EStream m_eStream = STREAM_OUTPUT;
  std::string m_strText;
  // Of a line on standard error: whether it tells a failure.
  ELinePriority m_ePriority = LINE_NOTICE;
};

// What the model holds at one moment, for a view to draw.
struct CStationSnapshot {
  uint64_t m_nVersion = 0;
  // Those under way and the finished ones kept, in board order: by path in
  // natural order (PathBefore), then by id.
  std::vector<CSlot> m_slots;
  CSlotCounts m_counts;           // attempts
  CTerminalCounts m_terminals;    // terminals
  CUpgradeTotals m_totals;
  // How often the upgrades under way fell to none with one finished since
  // none was before.
  uint64_t m_nUnderWayEnded = 0;
  std::vector<std::string> m_footer;
  std::vector<CJournalEntry> m_journal;  // the entries from the position asked for on
  uint64_t m_nJournalEnd = 0;            // the position after the last of them
  bool m_bClosed = false;
};

// The state of a run that upgrades several terminals at once: a slot per
// terminal upgrade, the counts, the text said for standard output and
// standard error, and rows the run keeps below the slots (the footer). The
// upgrade threads update it and the views draw it: an update only takes the
// model's lock, never waits for the screen. Each change bumps the version
// that views wait on.
// The slots make a board keyed by port: ordered by path, a finished slot
// stays with its final state until the next upgrade at its path takes its
// place. Memory stays bounded over a long session: of the finished slots
// only the last few are kept (the counts keep them all), journal entries go
// once a view has written them, and each terminal seen keeps one outcome, its
// last attempt's. Thread-safe.
class CStationModel {
 public:
  static constexpr size_t FINISHED_KEPT_DEFAULT = 32;
  explicit CStationModel(size_t nFinishedKept = FINISHED_KEPT_DEFAULT);
  CStationModel(const CStationModel&) = delete;
  CStationModel& operator=(const CStationModel&) = delete;

  // A new slot, opening; its id for the updates. Ids grow from 1. A finished
  // slot at the same path (not empty) goes: the new one takes its row.
  int AddSlot(const std::string& strPath, const std::string& strSerial, const std::string& strName);
  // Updates of a slot under way; a slot that is finished or gone takes none.
  void SetState(int nId, ESlotState eState);
  // A transfer of nTotal bytes begins (SLOT_TIME_STAMP or SLOT_FIRMWARE).
  void StartTransfer(int nId, ESlotState ePhase, uint32_t nTotal);
  // nDone bytes of the transfer are through (a block accepted: progress);
  // the note goes.
  void SetDone(int nId, uint32_t nDone);
  void AddResend(int nId);
  void SetNote(int nId, const std::string& strNote);
  // The upgrade ended (upgraded, failed or interrupted). strBrief: a short
  // phrase for the row and the verdict ("refused the firmware", "not
  // answering", "unplugged"); when empty, the reason stands for it.
  // bOpenFailed: a failure to open the terminal (the log's open_failed).
  void Finish(int nId, ESlotState eState, const std::string& strReason, const std::string& strBrief = "",
              bool bOpenFailed = false);
  // A slot under way goes without a trace: no row, no count, no outcome (an
  // upgrade that turned out not to be this station's).
  void Withdraw(int nId);
  // The terminal at strPath was unplugged: its finished slot there says so
  // and stays. A slot under way there takes nothing (its upgrade ends on its own).
  void MarkUnplugged(const std::string& strPath);

  // Appends to the journal, whole and in order (see EStream); ePriority:
  // what a line on standard error tells.
  void Say(EStream eStream, const std::string& strText, ELinePriority ePriority = LINE_NOTICE);
  // The rows below the slots (a note for the operator, for one).
  void SetFooter(std::vector<std::string> footer);

  // Attempts.
  CSlotCounts Counts() const;
  // Terminals, by their last attempt.
  CTerminalCounts TerminalCounts() const;
  // Each terminal's last finished attempt, in the order the terminals were
  // first seen; a terminal none of whose attempts has finished is not there.
  std::vector<CTerminalOutcome> TerminalOutcomes() const;

  uint64_t Version() const;
  // Returns when the version is no longer nSeenVersion, the model is closed,
  // or the time-out has passed; true unless it timed out.
  bool WaitForChange(uint64_t nSeenVersion, std::chrono::milliseconds timeout) const;
  // Bumps the version with nothing changed: wakes the waits, for a view's
  // request of its own (a stop, a line to make room for).
  void Wake();
  // Slots, counts, footer, and the journal from nJournalFrom on (without the
  // slots when bWithSlots is false).
  CStationSnapshot Snapshot(uint64_t nJournalFrom, bool bWithSlots = true) const;
  // The entries before nJournalEnd are written: they go.
  void DropJournal(uint64_t nJournalEnd);
  // The run is over: every wait returns at once from now on.
  void Close();

  static bool IsFinished(ESlotState eState) { return eState >= SLOT_UPGRADED; }
  // Natural order of paths: runs of digits compare as numbers
  // (/dev/hidraw2 before /dev/hidraw10), the rest byte by byte.
  static bool PathBefore(const std::string& strA, const std::string& strB);

 private:
  struct CTerminal {
    CTerminalOutcome m_outcome;
    bool m_bHasOutcome = false;
    int m_nUnderWay = 0;  // its slots under way
  };
  struct CSlotEntry {
    CSlot m_slot;
    size_t m_nTerminal = 0;  // in m_terminals
  };

  // The slot with nId under way, else null. Under m_mutex.
  CSlotEntry* UnderWayLocked(int nId);
  size_t TerminalLocked(const CSlot& slot);
  // Adds nSign times what the terminal counts for to m_terminalCounts.
  void CountTerminalLocked(const CTerminal& terminal, int nSign);
  void ChangedLocked();
  // The finished slot in the totals: its outcome and its duration.
  void CountTotalsLocked(const CSlot& slot, bool bOpenFailed);
  // One upgrade under way fewer; counts the fall to none after an end.
  void LeftUnderWayLocked();

  const size_t m_nFinishedKept;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cvChange;
  uint64_t m_nVersion = 0;
  bool m_bClosed = false;
  int m_nNextId = 1;
  std::map<int, CSlotEntry> m_slots;
  std::deque<int> m_finished;  // ids of the finished slots kept, oldest first
  CSlotCounts m_counts;
  CUpgradeTotals m_totals;
  uint64_t m_nUnderWayEnded = 0;
  bool m_bEndedSinceIdle = false;  // an upgrade finished since none was under way
  std::vector<CTerminal> m_terminals;                       // in the order first seen
  std::unordered_map<std::string, size_t> m_terminalIndex;  // by key, in m_terminals
  CTerminalCounts m_terminalCounts;
  std::vector<std::string> m_footer;
  std::deque<CJournalEntry> m_journal;
  uint64_t m_nJournalStart = 0;  // the position of m_journal's first entry
};
