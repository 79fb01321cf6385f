#include "app/upgrade/TerminalUpgrade.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "app/record/RecentRecords.h"
#include "app/record/UpgradeLog.h"
#include "app/screen/RunReport.h"
#include "app/stop/RunStop.h"
#include "link/TerminalLink.h"
#include "platform/LocalClock.h"
#include "platform/SerialPort.h"
#include "platform/StopSignals.h"
#include "protocol/Frames.h"

// Counts what the firmware transfer reached, for a record that another thread
// may have to write while the transfer is under way, and passes every event
// on to the voice's observer.
class CTerminalUpgrade::CCountingObserver : public CTransferObserver {
 public:
  // The voice's observer, set before the first transfer on the upgrade's thread.
  void SetNext(CTransferObserver* pNext) { m_pNext = pNext; }
  void OnTransferStart(int nCode, uint32_t nLength) override {
    // Transfers with another code are passed on but not counted, so the totals hold firmware
    // blocks alone.
    m_bFirmware.store(nCode == CMD_FIRMWARE);
    if (m_pNext != nullptr) m_pNext->OnTransferStart(nCode, nLength);
  }
  void OnBlockWritten(bool bResend) override {
    if (bResend && m_bFirmware.load()) m_nResends.fetch_add(1);
    if (m_pNext != nullptr) m_pNext->OnBlockWritten(bResend);
  }
  void OnBlockAccepted(uint32_t nDone) override {
    // One per call: nDone is only passed on, so the total does not depend on what it measures.
    if (m_bFirmware.load()) m_nBlocks.fetch_add(1);
    if (m_pNext != nullptr) m_pNext->OnBlockAccepted(nDone);
  }
  void OnAnswerMissed(int nFailures, int nFailuresMax) override {
    if (m_pNext != nullptr) m_pNext->OnAnswerMissed(nFailures, nFailuresMax);
  }
  uint64_t Blocks() const { return m_nBlocks.load(); }
  uint64_t Resends() const { return m_nResends.load(); }

 private:
  CTransferObserver* m_pNext = nullptr;
  // Atomic because FinishInterrupted may read the totals from the stop's thread while a transfer
  // is still adding to them; the callbacks thus never need m_mutexRecord.
  std::atomic<bool> m_bFirmware{false};
  std::atomic<uint64_t> m_nBlocks{0};
  std::atomic<uint64_t> m_nResends{0};
};

CTerminalUpgrade::CTerminalUpgrade(const CRunContext& context, std::shared_ptr<const CFirmware> pFirmware,
                                   CUpgradeTarget target)
    : m_context(context),
      m_pFirmware(std::move(pFirmware)),
      m_target(std::move(target)),
      m_pLink(std::make_unique<CTerminalLink>(*context.m_pBus, context.m_pWatcher)),
      m_pCounter(std::make_unique<CCountingObserver>()),
      m_record(BeginUpgradeRecord()) {
  if (!m_context.m_strStation.empty()) m_record.m_strStation = m_context.m_strStation;
  m_record.m_strFirmware = m_pFirmware->m_strTyped;
  m_record.m_bPackage = m_pFirmware->m_bPackage;
  m_record.m_images = m_pFirmware->m_images;
  m_record.m_nPortKind = m_target.m_nPortKind;
  if (m_target.m_nPortKind == PORT_COM) {
    m_record.m_nComPort = m_target.m_nComPort;
    m_record.m_strDevice = CSerialPort::DevicePath(m_target.m_nComPort);
  } else {
    m_record.m_strDevice = m_target.m_info.m_strPath;
    m_record.m_strDescription = m_target.m_info.m_strDescription;
    m_record.m_strSerial = m_target.m_info.m_strSerial;
  }
  if (m_context.m_nReadTimeoutMs != 0) m_pLink->SetReadTimeout(m_context.m_nReadTimeoutMs);
  m_context.m_pStop->Registry().Add(*this);
}

CTerminalUpgrade::~CTerminalUpgrade() {
  // The thread's body may still use the link and the record, and destroying a std::thread that is
  // joinable would terminate the program. For the same reason the last owner must not be that
  // thread itself.
  Join();
  // Out of the registry first: once out, no stop reaches this upgrade.
  m_context.m_pStop->Registry().Remove(*this);
  // Run returns without closing when the terminal was left alone or a stop came during the open,
  // so the link is closed here for those paths.
  m_pLink->Close();
}

std::string CTerminalUpgrade::Name() const {
  if (m_target.m_nPortKind == PORT_COM) return "Com" + std::to_string(m_target.m_nComPort);
  return m_target.m_info.m_strDescription.empty() ? m_target.m_info.m_strPath : m_target.m_info.m_strDescription;
}

// Reads UPGRADE_FAILED, the initial value, until the upgrade is finished, so it cannot tell an
// upgrade under way from a failed one.
EUpgradeOutcome CTerminalUpgrade::Outcome() const {
  std::lock_guard lock(m_mutexRecord);
  return m_eOutcome;
}

std::string CTerminalUpgrade::Reason() const {
  std::lock_guard lock(m_mutexRecord);
  return m_strReason;
}

std::string CTerminalUpgrade::Brief() const {
  std::lock_guard lock(m_mutexRecord);
  // The outcome goes before the stored text: a failure may have set m_strBrief just before the
  // stop finished the record first.
  if (m_eOutcome == UPGRADE_INTERRUPTED) return "interrupted";
  return m_eOutcome == UPGRADE_SUCCESS ? std::string() : m_strBrief;
}

EUpgradeOutcome CTerminalUpgrade::Run(CUpgradeVoice& voice) {
  m_pCounter->SetNext(voice.Observer());
  m_pLink->Protocol().SetObserver(m_pCounter.get());
  voice.BeforeOpen();
  const bool bOpened = Open(voice);
  if (m_bLeftAlone) {
    // Finished with nothing written, even by a stop: it is another run's upgrade.
    {
      std::lock_guard lock(m_mutexRecord);
      m_bFinished = true;
      m_eOutcome = UPGRADE_OPEN_FAILED;
      m_strReason = m_pLink->GetOpenFailure();
    }
    voice.Ended(*this);
    return Outcome();
  }
  if (Interrupted()) return UPGRADE_INTERRUPTED;
  // Cut before it was opened: the Close may have come before the open.
  if (m_bCut.load()) return EndCut(voice);
  if (!bOpened) {
    m_pLink->Close();
    SetBrief(m_target.m_nPortKind == PORT_USB
                 ? DeviceOpenBrief(m_pLink->GetOpenError(), m_pLink->OpenFailedOnClaim())
                 : "cannot be opened");
    FinishAndSay(UPGRADE_OPEN_FAILED, m_pLink->GetOpenFailure(), voice);
    voice.Ended(*this);
    return Outcome();
  }
  SendTimeStamp(voice);
  voice.AfterTimeStamp();
  const int nResult = SendFirmware(voice);
  // The link's threads end here, before anything is recorded or shown.
  m_pLink->Close();
  m_pLink->Protocol().SetObserver(nullptr);
  if (Interrupted()) return UPGRADE_INTERRUPTED;
  // The closed link's failure is no reason of the terminal's.
  if (m_bCut.load()) return EndCut(voice);
  if (nResult == 0) {
    FinishAndSay(UPGRADE_SUCCESS, std::string(), voice);
  } else {
    const std::string strReason = UpgradeFailureReason(*m_pLink, nResult);
    SetBrief(UpgradeFailureBrief(*m_pLink, nResult));
    voice.SayReason(strReason);
    FinishAndSay(UPGRADE_FAILED, strReason, voice);
  }
  voice.Ended(*this);
  return Outcome();
}

bool CTerminalUpgrade::Open(CUpgradeVoice& voice) {
  m_pLink->SetOpenFailuresSaid(voice.LinkSaysOpenFailure());
  const int nResult = m_target.m_nPortKind == PORT_COM ? m_pLink->Open(PORT_COM, m_target.m_nComPort)
                                                        : m_pLink->OpenTerminal(m_target.m_info);
  m_bOpened = nResult == 0;
  // All three must hold; a claimed terminal whose voice does not leave it alone counts as an
  // ordinary open failure.
  m_bLeftAlone = !m_bOpened && m_pLink->WasHeldByAnotherRun() && voice.LeavesClaimedTerminalAlone();
  if (!m_bOpened && !m_bLeftAlone && !voice.LinkSaysOpenFailure()) voice.SayReason(m_pLink->GetOpenFailure());
  return m_bOpened;
}

// A missing answer does not end the sequence: it goes into the record and perhaps a note, and Run
// sends the firmware all the same.
void CTerminalUpgrade::SendTimeStamp(CUpgradeVoice& voice) {
  // Taken now: a station's terminals are stamped with the time of their own upgrade.
  const std::string strTimeStamp = FormatLocalTimeStamp();
  m_pLink->SendTimeStamp(strTimeStamp.c_str());
  voice.TransferEnded();
  {
    std::lock_guard lock(m_mutexRecord);
    m_record.m_bTimeStampAnswered = m_pLink->Protocol().TimeStampAnswered();
  }
  const std::string strNote = TimeStampNote(*m_pLink);
  if (!strNote.empty()) voice.Say(strNote);
}

int CTerminalUpgrade::SendFirmware(CUpgradeVoice& voice) {
  // A steady clock, so that setting the system time during the transfer cannot distort the
  // duration in the summary.
  const auto tStart = std::chrono::steady_clock::now();
  const CFirmware& firmware = *m_pFirmware;
  {
    // Before the transfer: a stop that cuts it records what was being sent.
    std::lock_guard lock(m_mutexRecord);
    m_record.m_sent.m_strName = firmware.m_strSendPath;
    m_record.m_sent.m_strSha256 = firmware.m_strSha256;
    m_record.m_sent.m_nSize = firmware.m_strSha256.empty() ? 0 : firmware.m_abBytes.size();
  }
  const int nResult =
      m_pLink->DownloadData(firmware.m_abBytes.data(), static_cast<uint32_t>(firmware.m_abBytes.size()));
  voice.TransferEnded();
  const CTransferReport& report = m_pLink->Protocol().GetReport();
  {
    // The counts and m_bTookFirmware change under one lock, so FinishInterrupted sees either
    // neither, and uses the observer's totals, or both, and keeps the report's.
    std::lock_guard lock(m_mutexRecord);
    m_record.m_nBlocks = report.m_nBlocksAccepted;
    m_record.m_nResends = report.m_nResends;
    m_bTookFirmware = nResult == 0;
  }
  if (nResult == 0)
    voice.SaySummary(
        UpgradeSummary(*m_pLink, std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count()));
  return nResult;
}

void CTerminalUpgrade::RecordUnreached(EUpgradeOutcome eOutcome, const std::string& strReason, CUpgradeVoice& voice,
                                       const std::string& strBrief) {
  SetBrief(strBrief.empty() ? strReason : strBrief);
  FinishAndSay(eOutcome, strReason, voice);
}

void CTerminalUpgrade::SetBrief(const std::string& strBrief) {
  std::lock_guard lock(m_mutexRecord);
  m_strBrief = strBrief;
}

bool CTerminalUpgrade::Finish(EUpgradeOutcome eOutcome, const std::string& strReason, CLogNotes* pLogNotes) {
  std::lock_guard lock(m_mutexRecord);
  if (m_bFinished) return false;
  m_bFinished = true;
  m_eOutcome = eOutcome;
  m_strReason = strReason;
  EndUpgradeRecord(m_record, eOutcome, strReason);
  // On the disk before the terminal's outcome is shown.
  if (m_context.m_pLog == nullptr && m_context.m_pRecords == nullptr) return true;
  const std::string strLine = FormatUpgradeRecord(m_record);
  CLogWrite write;
  if (m_context.m_pLog != nullptr) {
    const bool bWritten = m_context.m_pLog->WriteLine(strLine, write);
    if (pLogNotes != nullptr) {
      if (!write.m_strNotice.empty()) pLogNotes->m_strNotice = write.m_strNotice;
      if (!bWritten) pLogNotes->m_strFailure = "cannot write the log " + m_context.m_pLog->Path() + ": " + write.m_strReason;
    }
  }
  if (m_context.m_pRecords != nullptr) m_context.m_pRecords->Add(strLine, write.m_nId);
  return true;
}

void CTerminalUpgrade::FinishAndSay(EUpgradeOutcome eOutcome, const std::string& strReason, CUpgradeVoice& voice) {
  CLogNotes notes;
  Finish(eOutcome, strReason, &notes);
  if (!notes.m_strNotice.empty()) voice.SayOfRun(notes.m_strNotice);
  if (!notes.m_strFailure.empty()) voice.Say(notes.m_strFailure);
}

bool CTerminalUpgrade::Interrupted() {
  const int nSignal = m_context.m_pStop->InterruptSignal();
  if (nSignal == 0) return false;
  // The result is ignored because the registry may have written the record first; the sequence
  // must end either way.
  FinishInterrupted(std::string("interrupted by ") + CStopSignals::Name(nSignal));
  return true;
}

bool CTerminalUpgrade::FinishInterrupted(const std::string& strReason) {
  bool bTookFirmware;
  {
    std::lock_guard lock(m_mutexRecord);
    if (m_bFinished) return false;
    bTookFirmware = m_bTookFirmware;
    if (!bTookFirmware) {
      // What the transfer had reached when it was cut.
      m_record.m_nBlocks = m_pCounter->Blocks();
      m_record.m_nResends = m_pCounter->Resends();
    }
  }
  // A terminal that took its firmware before the stop was upgraded all the same.
  return bTookFirmware ? Finish(UPGRADE_SUCCESS, std::string()) : Finish(UPGRADE_INTERRUPTED, strReason);
}

void CTerminalUpgrade::CloseLink() { m_pLink->Close(); }

bool CTerminalUpgrade::Cut(const std::string& strReason) {
  // Before the record and the Close: the upgrade's thread, failing on the
  // closed link, finds it cut.
  m_bCut.store(true);
  return FinishInterrupted(strReason) && Outcome() == UPGRADE_INTERRUPTED;
}

EUpgradeOutcome CTerminalUpgrade::EndCut(CUpgradeVoice& voice) {
  m_pLink->Close();
  m_pLink->Protocol().SetObserver(nullptr);
  voice.Ended(*this);
  return Outcome();
}

bool CTerminalUpgrade::Start(std::function<void()> fnBody) {
  try {
    // Any earlier thread must have been joined: assigning over a joinable std::thread terminates
    // the program.
    m_thread = std::thread(std::move(fnBody));
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "brimload: cannot start the upgrade's thread: %s\n", error.what());
    return false;
  }
  return true;
}

void CTerminalUpgrade::Join() {
  // The test lets the destructor call this for an upgrade that never had a thread or was joined
  // before.
  if (m_thread.joinable()) m_thread.join();
}
