#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/LiveLinks.h"
#include "app/RunFirmware.h"
#include "app/UpgradeRecord.h"
#include "link/TerminalInfo.h"
#include "protocol/TransferObserver.h"

class CHidBus;
class CTerminalLink;

// One terminal's upgrade: its link, the transfer (whose report the link's
// protocol keeps), its output and its upgrade record. The run owns its
// upgrades; an upgrade of a parallel run owns its link and the thread it runs
// on, and joins that thread before the link goes (the link's own threads end
// in its Close).
class CTerminalUpgrade {
 public:
  // Over a link of the caller's: the one link of the one-after-another forms.
  CTerminalUpgrade(CTerminalLink& link, const CRunFirmware& firmware);
  // With a link of its own on the bus, in the set that a stop signal closes.
  CTerminalUpgrade(CHidBus& bus, const CRunFirmware& firmware);
  ~CTerminalUpgrade();
  CTerminalUpgrade(const CTerminalUpgrade&) = delete;
  CTerminalUpgrade& operator=(const CTerminalUpgrade&) = delete;

  CTerminalLink& Link() { return *m_pLink; }
  const CUpgradeRecord& Record() const { return m_record; }

  // Standard output's text of this terminal is kept (Output) instead of
  // printed, the dots included; for a run that prints each terminal's text whole.
  void KeepOutput();
  // Prints text on standard output, or keeps it.
  void Print(const std::string& strText);
  const std::string& Output() const { return m_strOutput; }
  // Who hears of the blocks instead of the dots (null: the dots again).
  void SetObserver(CTransferObserver* pObserver);
  // How the lines for a person are said; standard error as "brimload: TEXT" unless set.
  void SetReasonSink(std::function<void(const std::string&)> fnSink) { m_fnReasonSink = std::move(fnSink); }

  // The port, recorded, then opened. 0 when open.
  int OpenSerial(int nComPort);
  int OpenUsb(const CTerminalInfo& info);
  // Only records the port: a terminal that was not opened (not found, or not
  // to be opened).
  void RecordUsbPort(const std::string& strPath, const std::string& strDescription, const std::string& strSerial);
  // The time-stamp request; its result never stops the firmware that follows.
  void SendTimeStamp();
  // The firmware (or package); says why it failed, or what it took. The
  // outcome is kept for Finish.
  int SendFirmware();
  void Close();

  // Sets the outcome and its reason (the upgrade's own, from SendFirmware,
  // without arguments) and writes the record to the upgrade log. Only the
  // first call counts.
  void Finish();
  void Finish(EUpgradeOutcome eOutcome, const std::string& strReason);
  EUpgradeOutcome Outcome() const { return m_eOutcome; }
  const std::string& Reason() const { return m_strReason; }
  // For the one-after-another forms, after each step: when a stop signal has
  // come, records the upgrade as interrupted and ends the program.
  void EndIfInterrupted();
  // For an upgrade on a thread of its own: true when a stop signal has come,
  // the upgrade recorded as interrupted (as upgraded, once the terminal took
  // the firmware).
  bool FinishIfInterrupted();

  // Runs fnBody on a thread of this upgrade's; false when none can be had.
  bool Start(std::function<void()> fnBody);
  // Waits for that thread to end.
  void Join();

 private:
  void Say(const std::string& strReason);

  // Declared in this order so that they go in the reverse: the thread first,
  // then the link out of the stop signal's set, then the link.
  std::unique_ptr<CTerminalLink> m_pOwnLink;
  CTerminalLink* m_pLink;
  std::optional<CLiveLinkScope> m_liveScope;
  const CRunFirmware& m_firmware;
  CUpgradeRecord m_record;
  bool m_bFinished = false;
  EUpgradeOutcome m_eOutcome = UPGRADE_FAILED;
  std::string m_strReason;
  bool m_bKeepOutput = false;
  std::string m_strOutput;
  std::unique_ptr<CTransferObserver> m_pKeptDots;
  std::function<void(const std::string&)> m_fnReasonSink;
  std::thread m_thread;
};
