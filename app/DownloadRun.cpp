/*
 * Drives a download run from the accepted arguments to the exit status. RunDownload takes the
 * firmware, hands over to the watch station or picks the serial or USB path, then prints the
 * outcome. The paths share one CRunState: link and firmware go in, an outcome code and a success
 * flag come out. In these paths an upgrade is opened, checked for interruption, sent the time
 * stamp and firmware, checked again, closed and finished, in that order.
 */
#include "app/DownloadRun.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Globals.h"
#include "app/InterruptWatch.h"
#include "app/ProgressLine.h"
#include "app/ParallelRun.h"
#include "app/RunFirmware.h"
#include "app/RunOptions.h"
#include "app/RunReport.h"
#include "app/SerialNumberChoice.h"
#include "app/TerminalUpgrade.h"
#include "app/UpgradeLog.h"
#include "app/WatchStation.h"
#include "link/TerminalLink.h"
#include "package/PackageFile.h"
#include "platform/Console.h"
#include "platform/ConsoleLines.h"
#include "platform/LocalClock.h"

namespace {

// What the paths share. nOutcome selects the final message; bEveryTerminalUpgraded affects the
// exit status only when nOutcome is RUN_COMPLETED.
struct CRunState {
  CTerminalLink& link;
  CRunFirmware firmware;
  int nOutcome = RUN_SUCCESS;
  bool bEveryTerminalUpgraded = true;
};

// A record of a terminal that was not reached, written at once.
void RecordUnreached(CRunState& run, EUpgradeOutcome eOutcome, const std::string& strPath,
                     const std::string& strDescription, const std::string& strSerial, const std::string& strReason) {
  // Serves only to write the record: nothing is opened or sent through it.
  CTerminalUpgrade upgrade(run.link, run.firmware);
  upgrade.RecordUsbPort(strPath, strDescription, strSerial);
  upgrade.Finish(eOutcome, strReason);
}

void RunSerialPort(CRunState& run) {
  std::printf("Com%d Port <115200, N, 8, 1, Hardware flow control on>\n", g_nComPort);
  CTerminalUpgrade upgrade(run.link, run.firmware);
  const int nOpened = upgrade.OpenSerial(g_nComPort);
  // Comes before the result is looked at: a stop signal closes the link, which would otherwise be
  // reported as a port that failed to open.
  upgrade.EndIfInterrupted();
  if (nOpened != 0) {
    run.nOutcome = RUN_COM_OPEN_FAILED;
    upgrade.Close();
    upgrade.Finish(UPGRADE_OPEN_FAILED, run.link.GetOpenFailure());
    return;
  }
  upgrade.SendTimeStamp();
  const int nResult = upgrade.SendFirmware();
  upgrade.EndIfInterrupted();
  if (nResult != 0) run.nOutcome = RUN_UPGRADE_FAILED;
  upgrade.Close();
  upgrade.Finish();
}

// Works on the listing that RunUsb has already made, so EnumerateTerminals must have run on the
// link before.
void SearchBySerialNumber(CRunState& run) {
  const std::vector<CTerminalInfo> terminals = run.link.GetTerminals();
  const CSerialNumberChoice choice = ChooseBySerialNumber(terminals, g_szPortText);
  const int nChosen = choice.m_nIndex;
  // An index outside the list, negative included, means that no terminal was chosen: the run is
  // recorded as not found and nothing is opened.
  if (nChosen < 0 || static_cast<size_t>(nChosen) >= terminals.size()) {
    std::string strReason = ReportSerialNumberUnclear(terminals, choice, g_szPortText);
    // The terminal sought may be one of these.
    const std::vector<CUnopenedTerminal> unopened = run.link.GetUnopenedTerminals();
    ReportUnopenedTerminals(unopened);
    // Joins the reasons with "; ": a first reason A and two unopened terminals B and C give "A; B;
    // C".
    for (const CUnopenedTerminal& terminal : unopened)
      strReason += (strReason.empty() ? "" : "; ") + UnopenedTerminalReason(terminal);
    if (terminals.empty() && unopened.empty()) strReason = NoUsbTerminalReason();
    RecordUnreached(run, UPGRADE_NOT_FOUND, "", "", g_szPortText, strReason);
    run.nOutcome = RUN_SERIAL_NOT_FOUND;
    return;
  }
  const CTerminalInfo& info = terminals[static_cast<size_t>(nChosen)];
  CTerminalUpgrade upgrade(run.link, run.firmware);
  const int nOpened = upgrade.OpenUsb(info);
  upgrade.EndIfInterrupted();
  if (nOpened != 0) {
    run.nOutcome = RUN_USB_OPEN_FAILED;
  } else {
    upgrade.SendTimeStamp();
    // Printed after the open here, so a terminal that fails to open shows no port line;
    // UpgradeEveryTerminal prints it before.
    std::printf("USB Port:%s\n", info.m_strDescription.c_str());
    const int nResult = upgrade.SendFirmware();
    upgrade.EndIfInterrupted();
    if (nResult != 0) run.nOutcome = RUN_UPGRADE_FAILED;
  }
  upgrade.Close();
  upgrade.Finish();
}

// A terminal that fails clears the flag and the loop goes on to the next. The outcome is
// RUN_COMPLETED however many failed.
void UpgradeEveryTerminal(CRunState& run) {
  // The run's list is its own listing.
  const std::vector<CTerminalInfo> terminals = run.link.GetTerminals();
  // With no terminals the loop never runs, so the flag is cleared here; left true, it would make
  // the exit status 0.
  if (terminals.empty()) run.bEveryTerminalUpgraded = false;
  for (const CTerminalInfo& info : terminals) {
    std::printf("USB Port:%s\n", info.m_strDescription.c_str());
    // A new upgrade for each terminal, but on the same link, which is why every pass closes it
    // before the next open.
    CTerminalUpgrade upgrade(run.link, run.firmware);
    const int nOpened = upgrade.OpenUsb(info);
    upgrade.EndIfInterrupted();
    if (nOpened != 0) {
      // Release whatever the failed open left before the next terminal.
      upgrade.Close();
      upgrade.Finish();
      run.bEveryTerminalUpgraded = false;
      continue;
    }
    upgrade.SendTimeStamp();
    const int nResult = upgrade.SendFirmware();
    upgrade.EndIfInterrupted();
    upgrade.Close();
    // On the disk before the terminal's outcome is shown.
    upgrade.Finish();
    if (nResult != 0) {
      std::printf("\nFailure !!! - Upgrade fail!!");
      run.bEveryTerminalUpgraded = false;
    }
    std::printf("\n");
  }
  run.nOutcome = RUN_COMPLETED;
}

// The terminals of the listing that could not be opened, each said and recorded.
void RecordUnopenedTerminals(CRunState& run, const std::vector<CUnopenedTerminal>& unopened) {
  ReportUnopenedTerminals(unopened);
  for (const CUnopenedTerminal& terminal : unopened)
    RecordUnreached(run, UPGRADE_OPEN_FAILED, terminal.m_strPath, "", "", UnopenedTerminalReason(terminal));
}

void RunUsb(CRunState& run) {
  const int nTerminals = run.link.EnumerateTerminals();
  const std::vector<CUnopenedTerminal> unopened = run.link.GetUnopenedTerminals();
  // With a serial number, unopened terminals are left to SearchBySerialNumber, which puts them
  // into the reason of its single record instead of recording each.
  if (g_szPortText[0] != '\0') {
    // A terminal that is there but cannot be opened is named instead.
    if (nTerminals == 0 && unopened.empty()) ReportNoUsbTerminal();
    SearchBySerialNumber(run);
    return;
  }
  if (nTerminals == 0 && unopened.empty())
    RecordUnreached(run, UPGRADE_NOT_FOUND, "", "", "", ReportNoUsbTerminal());
  RecordUnopenedTerminals(run, unopened);
  // Two terminals upgraded and one unopened still print "Completed!!!", but the exit status is 1.
  if (!unopened.empty()) run.bEveryTerminalUpgraded = false;
  if (g_runOptions.m_bParallel) {
    if (!UpgradeInParallel(run.link, run.firmware, run.link.GetTerminals())) run.bEveryTerminalUpgraded = false;
    run.nOutcome = RUN_COMPLETED;
    return;
  }
  UpgradeEveryTerminal(run);
}

void PrintOutcome(int nOutcome) {
  switch (nOutcome) {
    case RUN_SUCCESS: std::printf("\nSuccess !!!\n"); break;
    case RUN_UPGRADE_FAILED: std::printf("\nFailure !!! - Upgrade fail!!\n"); break;
    case RUN_COM_OPEN_FAILED: std::printf("Failure !!! - Couldn't open Com%d Port.\n", g_nComPort); break;
    case RUN_USB_OPEN_FAILED: std::printf("Failure !!! - Couldn't open USB Port:\n"); break;
    case RUN_SERIAL_NOT_FOUND: std::printf("Failure !!! - Can't find the terminal with serial-%s\n", g_szPortText); break;
    default: std::printf("Completed!!!\n"); break;
  }
}

}  // namespace

int RunDownload() { return RunDownload(g_link); }

int RunDownload(CTerminalLink& link) {
  std::printf("\nStart to download file:%s\n", g_bPackage == 1 ? g_strKernelPath.c_str() : g_szFileName);
  // One time stamp serves every terminal of the run.
  CRunState run{link, TakeRunFirmware(g_pUpgradeLog != nullptr)};
  if (g_runOptions.m_bWatch) {
    // A station ends on a stop signal, with nobody at the keyboard to press Enter.
    const int nStatus = RunWatchStation(link, run.firmware);
    RemoveBuiltPackage();
    return nStatus;
  }
  // A person watching a terminal sees one progress line; anything else reads
  // the plain dots.
  const char* pszDots = std::getenv("BRIMLOAD_DOTS");
  // Only the exact value "1" asks for dots on a terminal; unset or "0" keeps the progress line.
  const bool bProgressLine = IsStandardOutputTerminal() && (pszDots == nullptr || std::strcmp(pszDots, "1") != 0);
  CProgressLine progress(g_bPackage == 1 ? g_strKernelPath : std::string(g_szFileName));
  if (bProgressLine) link.Protocol().SetObserver(&progress);
  if (g_nPortKind == PORT_COM)
    RunSerialPort(run);
  else
    RunUsb(run);
  // The link outlives this function and the progress line does not, so no pointer to it may stay
  // behind.
  link.Protocol().SetObserver(nullptr);
  // The outcome's line end ends a progress line still drawn.
  CConsoleLines::Standard().ReleaseStatusLine();
  // Does not return once a stop signal has come: Ctrl-C, signal 2, exits with 130 and no outcome
  // is printed.
  EndIfInterrupted();
  PrintOutcome(run.nOutcome);
  // Done before the prompt, so that the package does not stay on the disk while nobody presses
  // Enter.
  RemoveBuiltPackage();
  std::printf("Hit <Enter> to continue.\n");
  WaitForEnter();
  // RUN_COMPLETED says only that the USB list was worked through, so it needs the flag as well;
  // RUN_SUCCESS, set for a single terminal, is enough alone.
  bool bSucceeded = run.nOutcome == RUN_SUCCESS || (run.nOutcome == RUN_COMPLETED && run.bEveryTerminalUpgraded);
  return bSucceeded ? 0 : 1;
}
