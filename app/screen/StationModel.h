#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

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
  std::chrono::steady_clock::time_point m_tStart, m_tPhaseStart, m_tEnd;
};

// How many upgrades ended how, since the model was made.
struct CSlotCounts {
  int m_nUpgraded = 0;
  int m_nFailed = 0;
  int m_nInterrupted = 0;
  int m_nUnderWay = 0;
};

struct CJournalEntry {
  EStream m_eStream = STREAM_OUTPUT;
  std::string m_strText;
};

// What the model holds at one moment, for a view to draw.
struct CStationSnapshot {
  uint64_t m_nVersion = 0;
  std::vector<CSlot> m_slots;  // those under way and the last finished ones, by id
  CSlotCounts m_counts;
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
// that views wait on. Memory stays bounded over a long session: of the
// finished slots only the last few are kept (the counts keep them all), and
// journal entries go once a view has written them. Thread-safe.
class CStationModel {
 public:
  static constexpr size_t FINISHED_KEPT_DEFAULT = 32;
  explicit CStationModel(size_t nFinishedKept = FINISHED_KEPT_DEFAULT);
  CStationModel(const CStationModel&) = delete;
  CStationModel& operator=(const CStationModel&) = delete;

  // A new slot, opening; its id for the updates. Ids grow from 1.
  int AddSlot(const std::string& strPath, const std::string& strSerial, const std::string& strName);
  // Updates of a slot under way; a slot that is finished or gone takes none.
  void SetState(int nId, ESlotState eState);
  // A transfer of nTotal bytes begins (SLOT_TIME_STAMP or SLOT_FIRMWARE).
  void StartTransfer(int nId, ESlotState ePhase, uint32_t nTotal);
  // nDone bytes of the transfer are through; the note goes.
  void SetDone(int nId, uint32_t nDone);
  void AddResend(int nId);
  void SetNote(int nId, const std::string& strNote);
  // The upgrade ended (upgraded, failed or interrupted).
  void Finish(int nId, ESlotState eState, const std::string& strReason);

  // Appends to the journal, whole and in order (see EStream).
  void Say(EStream eStream, const std::string& strText);
  // The rows below the slots (the station's counts, for one).
  void SetFooter(std::vector<std::string> footer);

  CSlotCounts Counts() const;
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

 private:
  // The slot with nId under way, else null. Under m_mutex.
  CSlot* UnderWayLocked(int nId);
  void ChangedLocked();

  const size_t m_nFinishedKept;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_cvChange;
  uint64_t m_nVersion = 0;
  bool m_bClosed = false;
  int m_nNextId = 1;
  std::map<int, CSlot> m_slots;
  std::deque<int> m_finished;  // ids of the finished slots kept, oldest first
  CSlotCounts m_counts;
  std::vector<std::string> m_footer;
  std::deque<CJournalEntry> m_journal;
  uint64_t m_nJournalStart = 0;  // the position of m_journal's first entry
};
