#include "app/upgrade/DownloadRun.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/cli/CommandLine.h"
#include "app/cli/ExitStatus.h"
#include "app/cli/RunPlan.h"
#include "app/firmware/Firmware.h"
#include "app/firmware/FirmwarePin.h"
#include "app/record/UpgradeLog.h"
#include "app/screen/ProgressLine.h"
#include "app/screen/RunReport.h"
#include "app/stop/RunStop.h"
#include "app/upgrade/RunVerdict.h"
#include "app/upgrade/SerialNumberChoice.h"
#include "app/upgrade/Station.h"
#include "app/upgrade/TerminalUpgrade.h"
#include "link/TerminalLink.h"
#include "package/PackageFile.h"
#include "platform/Console.h"
#include "platform/ConsoleLines.h"

namespace {

// The voice of the forms that upgrade one terminal at a time on the main
// thread: standard output gets the run's own texts and the dots (or the
// progress line on a terminal), standard error the lines for a person.
class CConsoleVoice : public CUpgradeVoice {
 public:
  explicit CConsoleVoice(CTransferObserver* pObserver) : m_pObserver(pObserver) {}
  void BeforeOpen() override {
    if (m_fnBeforeOpen) m_fnBeforeOpen();
  }
  void AfterTimeStamp() override {
    if (m_fnAfterTimeStamp) m_fnAfterTimeStamp();
  }
  void TransferEnded() override { CConsoleLines::Standard().SettleStatusLine(); }
  void Say(const std::string& strLine) override {
    if (!strLine.empty()) WriteErrorLine("brimload: %s", strLine.c_str());
  }
  void SayReason(const std::string& strReason) override {
    if (!strReason.empty()) WriteFailureLine("brimload: %s", strReason.c_str());
  }
  CTransferObserver* Observer() override { return m_pObserver; }
  void Ended(const CTerminalUpgrade& upgrade) override {
    if (m_fnEnded) m_fnEnded(upgrade);
  }

  std::function<void()> m_fnBeforeOpen;
  std::function<void()> m_fnAfterTimeStamp;
  std::function<void(const CTerminalUpgrade&)> m_fnEnded;

 private:
  CTransferObserver* const m_pObserver;
};

// Says the line on standard error and hands it back for the record.
std::string Said(const std::string& strReason) {
  WriteFailureLine("brimload: %s", strReason.c_str());
  return strReason;
}

// Why -USB #TEXT chose none of several terminals that it fits.
std::string ReportSerialNumberUnclear(const std::vector<CTerminalInfo>& terminals, const CSerialNumberChoice& choice,
                                      const std::string& strText) {
  if (choice.m_nIndex >= 0 || choice.m_matches.size() < 2) return std::string();
  std::string strMatched;
  for (int nIndex : choice.m_matches) {
    const CTerminalInfo& terminal = terminals[static_cast<size_t>(nIndex)];
    strMatched += (strMatched.empty() ? "" : ", ") + terminal.m_strDescription + " at " + terminal.m_strPath;
  }
  const std::string strCount = std::to_string(choice.m_matches.size());
  if (choice.m_bShared)
    return Said(strCount + " terminals have the serial number " + strText + " (" + strMatched +
                 "): it cannot tell them apart; plug in only the one to upgrade");
  return Said("#" + strText + " fits " + strCount + " terminals (" + strMatched +
               ") and is none's whole serial number: give the whole serial number (brimload --list shows each)");
}

struct CRun {
  const CRunPlan& plan;
  const CRunContext& context;
  std::shared_ptr<const CFirmware> pFirmware;
  CTransferObserver* pObserver;
  int nOutcome = RUN_SUCCESS;
  bool bEveryTerminalUpgraded = true;
  // The run went over every terminal on USB: it ends with a verdict on these.
  bool bVerdict = false;
  std::vector<CTerminalOutcome> outcomes;
};

CUpgradeTarget UsbTarget(const std::string& strPath, const std::string& strSerial) {
  CUpgradeTarget target;
  target.m_nPortKind = PORT_USB;
  target.m_info.m_strPath = strPath;
  target.m_info.m_strSerial = strSerial;
  return target;
}

// A terminal that could not be opened, named as the system's listing names it.
CUpgradeTarget UnopenedTarget(const CUnopenedTerminal& terminal) {
  CUpgradeTarget target = UsbTarget(terminal.m_strPath, terminal.m_strSerial);
  target.m_info.m_strDescription = terminal.m_strDescription;
  target.m_info.m_strPort = terminal.m_strPort;
  target.m_info.m_nPlugIn = terminal.m_nPlugIn;
  return target;
}

// A record of a terminal that was not reached, written at once; one that is
// there (not opened) counts in the verdict.
void RecordUnreached(CRun& run, const CUpgradeTarget& target, EUpgradeOutcome eOutcome, const std::string& strReason,
                     const std::string& strBrief = std::string()) {
  CTerminalUpgrade upgrade(run.context, run.pFirmware, target);
  CConsoleVoice voice(nullptr);
  upgrade.RecordUnreached(eOutcome, strReason, voice, strBrief);
  if (eOutcome == UPGRADE_OPEN_FAILED) run.outcomes.push_back(OutcomeOf(upgrade));
}

// The forms that upgrade one terminal: their outcome is the run's.
void UpgradeOneTerminal(CRun& run, const CUpgradeTarget& target, CConsoleVoice& voice, int nOpenFailedOutcome) {
  CTerminalUpgrade upgrade(run.context, run.pFirmware, target);
  const EUpgradeOutcome eOutcome = upgrade.Run(voice);
  run.context.m_pStop->EndIfInterrupted();
  if (eOutcome == UPGRADE_OPEN_FAILED)
    run.nOutcome = nOpenFailedOutcome;
  else if (eOutcome != UPGRADE_SUCCESS)
    run.nOutcome = RUN_UPGRADE_FAILED;
}

void RunSerialPort(CRun& run) {
  CUpgradeTarget target;
  target.m_nPortKind = PORT_COM;
  target.m_nComPort = run.plan.m_nComPort;
  CConsoleVoice voice(run.pObserver);
  voice.m_fnBeforeOpen = [&run] {
    std::printf("Com%d Port <115200, N, 8, 1, Hardware flow control on>\n", run.plan.m_nComPort);
  };
  UpgradeOneTerminal(run, target, voice, RUN_COM_OPEN_FAILED);
}

void UpgradeChosenTerminal(CRun& run, const CTerminalInfo& info) {
  CUpgradeTarget target;
  target.m_nPortKind = PORT_USB;
  target.m_info = info;
  CConsoleVoice voice(run.pObserver);
  // After the time stamp, as ever for a terminal chosen by its serial number.
  voice.m_fnAfterTimeStamp = [&info] { std::printf("USB Port:%s\n", info.m_strDescription.c_str()); };
  UpgradeOneTerminal(run, target, voice, RUN_USB_OPEN_FAILED);
}

void SearchBySerialNumber(CRun& run, CTerminalLink& listing) {
  const std::string& strSerial = run.plan.m_strSerial;
  const std::vector<CTerminalInfo> terminals = listing.GetTerminals();
  const CSerialNumberChoice choice = ChooseBySerialNumber(terminals, strSerial);
  const int nChosen = choice.m_nIndex;
  if (nChosen >= 0 && static_cast<size_t>(nChosen) < terminals.size()) {
    UpgradeChosenTerminal(run, terminals[static_cast<size_t>(nChosen)]);
    return;
  }
  std::string strReason = ReportSerialNumberUnclear(terminals, choice, strSerial);
  // The terminal sought may be one of these.
  const std::vector<CUnopenedTerminal> unopened = listing.GetUnopenedTerminals();
  ReportUnopenedTerminals(unopened);
  for (const CUnopenedTerminal& terminal : unopened)
    strReason += (strReason.empty() ? "" : "; ") + UnopenedTerminalReason(terminal);
  if (terminals.empty() && unopened.empty()) strReason = NoUsbTerminalReason();
  RecordUnreached(run, UsbTarget("", strSerial), UPGRADE_NOT_FOUND, strReason);
  run.nOutcome = RUN_SERIAL_NOT_FOUND;
}

void UpgradeEveryTerminal(CRun& run, const std::vector<CTerminalInfo>& terminals) {
  if (terminals.empty()) run.bEveryTerminalUpgraded = false;
  for (const CTerminalInfo& info : terminals) {
    CUpgradeTarget target;
    target.m_nPortKind = PORT_USB;
    target.m_info = info;
    CTerminalUpgrade upgrade(run.context, run.pFirmware, target);
    CConsoleVoice voice(run.pObserver);
    voice.m_fnBeforeOpen = [&info] { std::printf("USB Port:%s\n", info.m_strDescription.c_str()); };
    voice.m_fnEnded = [](const CTerminalUpgrade& ended) {
      if (!ended.WasOpened()) return;
      if (ended.Outcome() != UPGRADE_SUCCESS) std::printf("\nFailure !!! - Upgrade fail!!");
      std::printf("\n");
    };
    if (upgrade.Run(voice) != UPGRADE_SUCCESS) run.bEveryTerminalUpgraded = false;
    run.context.m_pStop->EndIfInterrupted();
    run.outcomes.push_back(OutcomeOf(upgrade));
  }
  run.nOutcome = RUN_COMPLETED;
}

void RunUsb(CRun& run) {
  CTerminalLink listing(*run.context.m_pBus, run.context.m_pWatcher);
  const int nTerminals = listing.EnumerateTerminals();
  const std::vector<CUnopenedTerminal> unopened = listing.GetUnopenedTerminals();
  if (!run.plan.m_strSerial.empty()) {
    // A terminal that is there but cannot be opened is named instead.
    if (nTerminals == 0 && unopened.empty()) ReportNoUsbTerminal();
    SearchBySerialNumber(run, listing);
    return;
  }
  run.bVerdict = true;
  if (nTerminals == 0 && unopened.empty())
    RecordUnreached(run, UsbTarget("", ""), UPGRADE_NOT_FOUND, ReportNoUsbTerminal());
  // The terminals of the listing that could not be opened, each said and recorded.
  ReportUnopenedTerminals(unopened);
  for (const CUnopenedTerminal& terminal : unopened)
    RecordUnreached(run, UnopenedTarget(terminal), UPGRADE_OPEN_FAILED, UnopenedTerminalReason(terminal),
                    UnopenedTerminalBrief(terminal));
  if (!unopened.empty()) run.bEveryTerminalUpgraded = false;
  if (run.plan.m_options.m_bParallel) {
    if (!UpgradeInParallel(run.context, run.pFirmware, listing.GetTerminals(), run.outcomes,
                           run.plan.m_options.m_bBell, run.plan.m_options.m_nFinishWithinS))
      run.bEveryTerminalUpgraded = false;
    run.nOutcome = RUN_COMPLETED;
    return;
  }
  UpgradeEveryTerminal(run, listing.GetTerminals());
}

void PrintOutcome(const CRunPlan& plan, int nOutcome) {
  switch (nOutcome) {
    case RUN_SUCCESS: std::printf("\nSuccess !!!\n"); break;
    case RUN_UPGRADE_FAILED: std::printf("\nFailure !!! - Upgrade fail!!\n"); break;
    case RUN_COM_OPEN_FAILED: std::printf("Failure !!! - Couldn't open Com%d Port.\n", plan.m_nComPort); break;
    case RUN_USB_OPEN_FAILED: std::printf("Failure !!! - Couldn't open USB Port:\n"); break;
    case RUN_SERIAL_NOT_FOUND:
      std::printf("Failure !!! - Can't find the terminal with serial-%s\n", plan.m_strSerial.c_str());
      break;
    default: std::printf("Completed!!!\n"); break;
  }
}

// A firmware that could not be read fails the run before any terminal is
// contacted: one record says so, with no terminal.
void RecordUnreadFirmware(const CRunPlan& plan, const CRunContext& context, const std::string& strReason) {
  auto pUnread = std::make_shared<CFirmware>();
  pUnread->m_strTyped = plan.m_strFirmware;
  pUnread->m_strSendPath = plan.m_strSendPath;
  pUnread->m_bPackage = plan.m_bPackage;
  CUpgradeTarget target = UsbTarget("", plan.m_strSerial);
  if (plan.m_nPortKind == PORT_COM) {
    target.m_nPortKind = PORT_COM;
    target.m_nComPort = plan.m_nComPort;
  }
  CTerminalUpgrade upgrade(context, pUnread, target);
  CConsoleVoice voice(nullptr);
  upgrade.RecordUnreached(UPGRADE_FAILED, strReason, voice);
}

}  // namespace

bool TakeRunFirmware(const CRunPlan& plan, bool bDigests, CRunStop& stop, CRunFirmware& firmware) {
  const std::string& strPinned = plan.m_options.m_strSha256;
  firmware.m_pFirmware = ReadFirmware(plan, bDigests || !strPinned.empty(), firmware.m_strUnreadReason);
  if (!firmware.m_pFirmware) return true;
  const std::vector<std::string> mismatch = FirmwarePinMismatch(*firmware.m_pFirmware, strPinned);
  if (mismatch.empty()) return true;
  for (const std::string& strLine : mismatch) WriteFailureLine("brimload: %s", strLine.c_str());
  firmware.m_pFirmware.reset();
  PresentFailure(stop, "Firmware differs : " + plan.m_strFirmware + "\n");
  return false;
}

int RunDownload(const CRunPlan& plan, const CRunContext& context) {
  CRunFirmware firmware;
  if (!TakeRunFirmware(plan, context.m_pLog != nullptr || context.m_pServer != nullptr, *context.m_pStop, firmware))
    return EXIT_REJECTED;
  return RunDownload(plan, context, firmware);
}

int RunDownload(const CRunPlan& plan, const CRunContext& context, const CRunFirmware& firmware) {
  std::printf("\nStart to download file:%s\n", plan.m_strFirmware.c_str());
  const std::shared_ptr<const CFirmware>& pFirmware = firmware.m_pFirmware;
  if (!pFirmware) RecordUnreadFirmware(plan, context, firmware.m_strUnreadReason);
  if (plan.m_options.m_bWatch) {
    // A station ends on a stop signal, with nobody at the keyboard to press Enter.
    const int nStatus =
        pFirmware ? RunWatchStation(context, pFirmware, plan.m_options.m_bBell, plan.m_options.m_nFinishWithinS) : 1;
    RemoveBuiltPackage();
    return nStatus != 0 || (context.m_pLog != nullptr && context.m_pLog->HasFailed()) ? 1 : 0;
  }
  // A person watching a terminal sees one progress line; anything else reads
  // the plain dots.
  const char* pszDots = std::getenv("BRIMLOAD_DOTS");
  const bool bProgressLine = IsStandardOutputTerminal() && (pszDots == nullptr || std::strcmp(pszDots, "1") != 0);
  CProgressLine progress(plan.m_strFirmware);
  CDotsObserver dots;
  CRun run{plan, context, pFirmware, bProgressLine ? static_cast<CTransferObserver*>(&progress) : &dots, RUN_SUCCESS,
           true, false, {}};
  if (!pFirmware)
    run.nOutcome = RUN_UPGRADE_FAILED;
  else if (plan.m_nPortKind == PORT_COM)
    RunSerialPort(run);
  else
    RunUsb(run);
  // The outcome's line end ends a progress line still drawn.
  CConsoleLines::Standard().ReleaseStatusLine();
  context.m_pStop->EndIfInterrupted();
  if (run.bVerdict) SayVerdict(run.outcomes, context.m_pLog != nullptr ? context.m_pLog->Path() : std::string());
  const bool bSucceeded =
      run.nOutcome == RUN_SUCCESS || (run.nOutcome == RUN_COMPLETED && run.bEveryTerminalUpgraded);
  const bool bRecorded = context.m_pLog == nullptr || !context.m_pLog->HasFailed();
  const int nStatus = bSucceeded && bRecorded ? 0 : 1;
  // From here a stop key at the prompt ends the run as it ended.
  context.m_pStop->SetRunEnded(nStatus);
  PrintOutcome(plan, run.nOutcome);
  RemoveBuiltPackage();
  // After a stop signal (a station's, which let its upgrades finish) the
  // prompt is printed as ever and nothing waits for it.
  std::printf("Hit <Enter> to continue.\n");
  WaitForEnter(*context.m_pStop);
  return nStatus;
}
