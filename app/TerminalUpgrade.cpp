/*
 * Takes one terminal through its upgrade and gathers the results in m_record. Opening records the
 * port, SendFirmware leaves the outcome and its reason in the object, and Finish writes them to
 * the log once. The link may be the caller's or the upgrade's own; m_pLink points to it in both
 * cases. Output for standard output passes through Print and reasons through Say, so a run can
 * redirect either.
 */
#include "app/TerminalUpgrade.h"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "app/InterruptWatch.h"
#include "app/RunReport.h"
#include "app/UpgradeLog.h"
#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/SerialPort.h"
#include "platform/StopSignals.h"

namespace {

// The dots of a terminal whose text is kept: one per DataBlock written.
class CKeptDots : public CTransferObserver {
 public:
  // Keeps a reference, so the string must outlive the observer. In CTerminalUpgrade the string is
  // declared before the observer and therefore goes after it.
  explicit CKeptDots(std::string& strOutput) : m_strOutput(strOutput) {}
  void OnTransferStart(int, uint32_t) override {}
  void OnBlockWritten(bool) override { m_strOutput += '.'; }
  void OnBlockAccepted(uint32_t) override {}

 private:
  std::string& m_strOutput;
};

}  // namespace

CTerminalUpgrade::CTerminalUpgrade(CTerminalLink& link, const CRunFirmware& firmware)
    : m_pLink(&link), m_firmware(firmware), m_record(BeginUpgradeRecord()) {
  m_record.m_strFirmware = firmware.m_strTyped;
  m_record.m_bPackage = firmware.m_bPackage;
  m_record.m_images = firmware.m_images;
}

CTerminalUpgrade::CTerminalUpgrade(CHidBus& bus, const CRunFirmware& firmware)
    : m_pOwnLink(std::make_unique<CTerminalLink>(bus)),
      m_pLink(m_pOwnLink.get()),
      m_firmware(firmware),
      m_record(BeginUpgradeRecord()) {
  // Filled only for an owned link; with a caller's link the scope stays empty.
  m_liveScope.emplace(*m_pOwnLink);
  m_record.m_strFirmware = firmware.m_strTyped;
  m_record.m_bPackage = firmware.m_bPackage;
  m_record.m_images = firmware.m_images;
}

// The thread's body uses the link, so the join comes before the close. A caller's link is left
// open.
CTerminalUpgrade::~CTerminalUpgrade() {
  Join();
  if (m_pOwnLink) m_pOwnLink->Close();
}

// Makes the dots the protocol's observer at once, in place of one set before. A display of the
// caller's therefore has to be set after this call.
void CTerminalUpgrade::KeepOutput() {
  m_bKeepOutput = true;
  m_pKeptDots = std::make_unique<CKeptDots>(m_strOutput);
  m_pLink->Protocol().SetObserver(m_pKeptDots.get());
}

void CTerminalUpgrade::Print(const std::string& strText) {
  if (m_bKeepOutput)
    m_strOutput += strText;
  else
    std::fputs(strText.c_str(), stdout);
}

void CTerminalUpgrade::SetObserver(CTransferObserver* pObserver) {
  // Without KeepOutput there are no kept dots, and a null observer is passed on as null.
  m_pLink->Protocol().SetObserver(pObserver != nullptr ? pObserver : m_pKeptDots.get());
}

void CTerminalUpgrade::Say(const std::string& strReason) {
  if (strReason.empty()) return;
  if (m_fnReasonSink)
    m_fnReasonSink(strReason);
  else
    WriteErrorLine("brimload: %s", strReason.c_str());
}

int CTerminalUpgrade::OpenSerial(int nComPort) {
  // The port is recorded before the opening, so that a failed one still has its device in the
  // record. Unlike OpenUsb, this sets no outcome or reason on failure: the caller must give them
  // to Finish.
  m_record.m_nPortKind = PORT_COM;
  m_record.m_nComPort = nComPort;
  m_record.m_strDevice = CSerialPort::DevicePath(nComPort);
  return m_pLink->Open(PORT_COM, nComPort);
}

void CTerminalUpgrade::RecordUsbPort(const std::string& strPath, const std::string& strDescription,
                                     const std::string& strSerial) {
  m_record.m_nPortKind = PORT_USB;
  m_record.m_strDevice = strPath;
  m_record.m_strDescription = strDescription;
  m_record.m_strSerial = strSerial;
}

int CTerminalUpgrade::OpenUsb(const CTerminalInfo& info) {
  RecordUsbPort(info.m_strPath, info.m_strDescription, info.m_strSerial);
  const int nResult = m_pLink->OpenTerminal(info);
  if (nResult != 0) {
    m_eOutcome = UPGRADE_OPEN_FAILED;
    m_strReason = m_pLink->GetOpenFailure();
  }
  return nResult;
}

void CTerminalUpgrade::SendTimeStamp() {
  m_pLink->SendTimeStamp(m_firmware.m_strTimeStamp.c_str());
  CConsoleLines::Standard().SettleStatusLine();
  m_record.m_bTimeStampAnswered = m_pLink->Protocol().TimeStampAnswered();
  Say(TimeStampNote(*m_pLink));
}

// On success or failure this sets the outcome that Finish() writes later. After an interruption it
// leaves the outcome as it was, for FinishIfInterrupted to replace.
int CTerminalUpgrade::SendFirmware() {
  const auto tStart = std::chrono::steady_clock::now();
  // The digest of what was sent only for the log: it costs a pass over the bytes.
  std::string strSha256;
  const int nResult =
      m_pLink->DownloadFile(m_firmware.m_strSendPath.c_str(), g_pUpgradeLog != nullptr ? &strSha256 : nullptr);
  CConsoleLines::Standard().SettleStatusLine();
  const CTransferReport& report = m_pLink->Protocol().GetReport();
  m_record.m_sent.m_strName = m_firmware.m_strSendPath;
  m_record.m_sent.m_strSha256 = strSha256;
  // The size is recorded only together with a digest; without one it stays 0.
  m_record.m_sent.m_nSize = strSha256.empty() ? 0 : report.m_nLength;
  m_record.m_nBlocks = report.m_nBlocksAccepted;
  m_record.m_nResends = report.m_nResends;
  if (nResult == 0) {
    m_eOutcome = UPGRADE_SUCCESS;
    m_strReason.clear();
    Say(UpgradeSummary(*m_pLink, std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count()));
    return nResult;
  }
  // An interruption is no failure of the terminal's, and none is said.
  if (IsInterrupted()) return nResult;
  m_eOutcome = UPGRADE_FAILED;
  if (nResult == ERR_FILE_OPEN) {
    // The file's own reason is on standard error already.
    m_strReason = "the firmware file could not be read: " + m_firmware.m_strSendPath;
  } else {
    m_strReason = UpgradeFailureReason(*m_pLink, nResult);
    Say(m_strReason);
  }
  return nResult;
}

void CTerminalUpgrade::Close() { m_pLink->Close(); }

void CTerminalUpgrade::Finish() { Finish(m_eOutcome, m_strReason); }

void CTerminalUpgrade::Finish(EUpgradeOutcome eOutcome, const std::string& strReason) {
  // The first call wins, so a specific reason given early is not replaced by a later Finish(), and
  // the log gets one record per upgrade.
  if (m_bFinished) return;
  m_bFinished = true;
  m_eOutcome = eOutcome;
  // Through Finish() the argument is m_strReason itself; assigning a string to itself leaves it
  // unchanged.
  m_strReason = strReason;
  EndUpgradeRecord(m_record, eOutcome, strReason);
  if (g_pUpgradeLog == nullptr) return;
  std::string strFailure;
  if (!g_pUpgradeLog->Write(m_record, strFailure))
    std::fprintf(stderr, "brimload: cannot write the log %s: %s\n", g_pUpgradeLog->Path().c_str(), strFailure.c_str());
}

bool CTerminalUpgrade::FinishIfInterrupted() {
  if (!IsInterrupted()) return false;
  // A terminal that took its firmware before the signal was upgraded all the same.
  if (m_eOutcome == UPGRADE_SUCCESS)
    Finish();
  else
    Finish(UPGRADE_INTERRUPTED, std::string("interrupted by ") + CStopSignals::Name(InterruptSignal()));
  return true;
}

void CTerminalUpgrade::EndIfInterrupted() {
  // The leading :: picks the free function; without it the method would call itself.
  if (FinishIfInterrupted()) ::EndIfInterrupted();
}

// When no thread can be had, m_thread stays unjoinable and Join returns at once. Call it again
// only after a Join, since assigning over a joinable std::thread ends the program.
bool CTerminalUpgrade::Start(std::function<void()> fnBody) {
  try {
    m_thread = std::thread(std::move(fnBody));
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "brimload: cannot start the upgrade's thread: %s\n", error.what());
    return false;
  }
  return true;
}

void CTerminalUpgrade::Join() {
  // A joined thread is no longer joinable, so the destructor can call this again after the run
  // has.
  if (m_thread.joinable()) m_thread.join();
}
