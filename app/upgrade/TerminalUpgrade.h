#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/firmware/Firmware.h"
#include "app/record/UpgradeRecord.h"
#include "app/upgrade/RunContext.h"
#include "link/TerminalInfo.h"
#include "protocol/TransferObserver.h"

class CTerminalLink;
class CTerminalUpgrade;

// The terminal an upgrade is for: a serial port, or a USB terminal a listing found.
struct CUpgradeTarget {
  int32_t m_nPortKind = 0;  // PORT_COM or PORT_USB
  int32_t m_nComPort = 0;   // PORT_COM
  CTerminalInfo m_info;     // PORT_USB
};

// How one form of the run shows an upgrade: the forms differ in their texts,
// never in the sequence. Called on the upgrade's own thread.
class CUpgradeVoice {
 public:
  virtual ~CUpgradeVoice() = default;
  virtual void BeforeOpen() {}
  // The time-stamp transfer is over (answered or not).
  virtual void AfterTimeStamp() {}
  // A transfer ended: whatever draws its progress stops.
  virtual void TransferEnded() {}
  // A line for a person (a note, a log that failed).
  virtual void Say(const std::string& strLine) = 0;
  // A line about the run rather than this terminal (the log was rotated).
  virtual void SayOfRun(const std::string& strLine) { Say(strLine); }
  // Why the upgrade failed, and what a successful one took: lines a voice
  // may leave out where its outcome shows them already.
  virtual void SayReason(const std::string& strReason) { Say(strReason); }
  virtual void SaySummary(const std::string& strSummary) { Say(strSummary); }
  // Whether the link says itself why it could not be opened (else the voice
  // is told through Say).
  virtual bool LinkSaysOpenFailure() { return true; }
  // Whether a terminal that another run has claimed is left alone: no
  // failure, no record (a station's), rather than a terminal that could not
  // be opened.
  virtual bool LeavesClaimedTerminalAlone() { return false; }
  // Who hears of the blocks; null: nobody.
  virtual CTransferObserver* Observer() { return nullptr; }
  // The upgrade ended and its record is written; not called when a stop
  // interrupted it (a station's bound that cut it does call it: Cut).
  virtual void Ended(const CTerminalUpgrade& /*upgrade*/) {}
};

// One terminal's upgrade, the one sequence of every form of the run: open,
// the time stamp taken now, the firmware, close, the record. The upgrade owns
// its link and, for a run that upgrades several at once, the thread it runs
// on, which it joins before the link goes. From construction to destruction
// it is in the stop's registry, which may close its link and write its record
// from another thread.
class CTerminalUpgrade {
 public:
  CTerminalUpgrade(const CRunContext& context, std::shared_ptr<const CFirmware> pFirmware, CUpgradeTarget target);
  ~CTerminalUpgrade();
  CTerminalUpgrade(const CTerminalUpgrade&) = delete;
  CTerminalUpgrade& operator=(const CTerminalUpgrade&) = delete;

  // The whole sequence; its outcome.
  EUpgradeOutcome Run(CUpgradeVoice& voice);
  // Only the record, for a terminal that was not reached (none found, or one
  // that cannot be opened).
  // strBrief: the reason in a few words, for a board's row and a verdict.
  void RecordUnreached(EUpgradeOutcome eOutcome, const std::string& strReason, CUpgradeVoice& voice,
                       const std::string& strBrief = std::string());

  const CUpgradeTarget& Target() const { return m_target; }
  // The name a person knows the terminal by: its description, or its device path.
  std::string Name() const;
  bool WasOpened() const { return m_bOpened; }
  // Another run had claimed the terminal, and the voice left it alone.
  bool WasLeftAlone() const { return m_bLeftAlone; }
  EUpgradeOutcome Outcome() const;
  std::string Reason() const;
  // The reason in a few words ("refused the firmware", "not answering"),
  // empty for an upgraded terminal.
  std::string Brief() const;
  CTerminalLink& Link() { return *m_pLink; }

  // Runs fnBody on a thread of this upgrade's; false when none can be had.
  bool Start(std::function<void()> fnBody);
  void Join();

  // For the stop's registry, from any thread. Closes the link, which ends
  // the transfer under way at once.
  void CloseLink();
  // Writes the record as interrupted with the blocks reached (as upgraded when
  // the terminal took the firmware already), unless it is written; true when
  // this call wrote it.
  bool FinishInterrupted(const std::string& strReason);
  // For a station whose time for the upgrades under way is up: records the
  // upgrade as FinishInterrupted does; CloseLink then ends its transfer, and
  // its thread ends with that record, says no reason of the transfer's own
  // and tells its voice the end. True when this call recorded it as
  // interrupted.
  bool Cut(const std::string& strReason);

 private:
  class CCountingObserver;
  // What the log said of a record, for a person: its rotation, its failure.
  struct CLogNotes {
    std::string m_strNotice;
    std::string m_strFailure;
  };
  bool Open(CUpgradeVoice& voice);
  void SendTimeStamp(CUpgradeVoice& voice);
  int SendFirmware(CUpgradeVoice& voice);
  // Sets the outcome and writes the record, once: false when it was written
  // already. What the log said of it goes to *pLogNotes.
  bool Finish(EUpgradeOutcome eOutcome, const std::string& strReason, CLogNotes* pLogNotes = nullptr);
  void FinishAndSay(EUpgradeOutcome eOutcome, const std::string& strReason, CUpgradeVoice& voice);
  void SetBrief(const std::string& strBrief);
  // The stop came: the record says so.
  bool Interrupted();
  // Cut came: the link is closed, the record written; the voice hears the end.
  EUpgradeOutcome EndCut(CUpgradeVoice& voice);

  const CRunContext m_context;
  const std::shared_ptr<const CFirmware> m_pFirmware;
  const CUpgradeTarget m_target;
  std::unique_ptr<CTerminalLink> m_pLink;
  std::unique_ptr<CCountingObserver> m_pCounter;
  bool m_bOpened = false;
  bool m_bLeftAlone = false;
  std::atomic<bool> m_bCut{false};
  // The record and the outcome, which the registry's thread may finish.
  mutable std::mutex m_mutexRecord;
  CUpgradeRecord m_record;
  bool m_bFinished = false;
  bool m_bTookFirmware = false;
  EUpgradeOutcome m_eOutcome = UPGRADE_FAILED;
  std::string m_strReason;
  std::string m_strBrief;
  std::thread m_thread;
};
