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
#include "app/RunReport.h"
#include "app/SerialNumberChoice.h"
#include "link/TerminalLink.h"
#include "package/PackageFile.h"
#include "platform/Console.h"
#include "platform/ConsoleLines.h"
#include "platform/LocalClock.h"

namespace {

struct CRunState {
  CTerminalLink& link;
  std::string strTimeStamp;
  int nOutcome = RUN_SUCCESS;
  bool bEveryTerminalUpgraded = true;
};

// The time-stamp request; its result never stops the firmware that follows.
void SendTimeStamp(CRunState& run) {
  run.link.SendTimeStamp(run.strTimeStamp.c_str());
  CConsoleLines::Standard().SettleStatusLine();
  ReportTimeStampNote(run.link);
}

// The firmware (or package); says on standard error why it failed, or what it took.
int SendFirmware(CRunState& run) {
  const auto tStart = std::chrono::steady_clock::now();
  const int nResult = run.link.DownloadFile(g_szFileName);
  CConsoleLines::Standard().SettleStatusLine();
  EndIfInterrupted();
  if (nResult != 0)
    ReportUpgradeFailure(run.link, nResult);
  else
    ReportUpgradeSummary(run.link, std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count());
  return nResult;
}

void RunSerialPort(CRunState& run) {
  std::printf("Com%d Port <115200, N, 8, 1, Hardware flow control on>\n", g_nComPort);
  const int nOpened = run.link.Open(PORT_COM, g_nComPort);
  EndIfInterrupted();
  if (nOpened != 0) {
    run.nOutcome = RUN_COM_OPEN_FAILED;
    run.link.Close();
    return;
  }
  SendTimeStamp(run);
  if (SendFirmware(run) != 0) run.nOutcome = RUN_UPGRADE_FAILED;
  run.link.Close();
}

void SearchBySerialNumber(CRunState& run, int nTerminals, std::vector<char>& description) {
  const std::vector<CTerminalInfo> terminals = run.link.GetTerminals();
  const CSerialNumberChoice choice = ChooseBySerialNumber(terminals, g_szPortText);
  const int nChosen = choice.m_nIndex;
  std::fill(description.begin(), description.end(), '\0');
  if (nChosen < 0 || nChosen >= nTerminals ||
      run.link.GetTerminalDescription(nChosen, description.data(), description.size()) != 0) {
    ReportSerialNumberUnclear(terminals, choice, g_szPortText);
    // The terminal sought may be one of these.
    ReportUnopenedTerminals(run.link.GetUnopenedTerminals());
    run.nOutcome = RUN_SERIAL_NOT_FOUND;
    return;
  }
  const int nOpened = run.link.Open(PORT_USB, nChosen + 1);
  EndIfInterrupted();
  if (nOpened != 0) {
    run.nOutcome = RUN_USB_OPEN_FAILED;
  } else {
    SendTimeStamp(run);
    std::printf("USB Port:%s\n", description.data());
    if (SendFirmware(run) != 0) run.nOutcome = RUN_UPGRADE_FAILED;
  }
  run.link.Close();
}

void UpgradeEveryTerminal(CRunState& run, int nTerminals, std::vector<char>& description) {
  if (nTerminals == 0) run.bEveryTerminalUpgraded = false;
  for (int nIndex = 0; nIndex < nTerminals; ++nIndex) {
    std::fill(description.begin(), description.end(), '\0');
    // The run's list is its own listing; an index it counted always addresses it.
    if (run.link.GetTerminalDescription(nIndex, description.data(), description.size()) != 0) {
      run.bEveryTerminalUpgraded = false;
      break;
    }
    std::printf("USB Port:%s\n", description.data());
    const int nOpened = run.link.Open(PORT_USB, nIndex + 1);
    EndIfInterrupted();
    if (nOpened != 0) {
      // Release whatever the failed open left before the next terminal.
      run.link.Close();
      run.bEveryTerminalUpgraded = false;
      continue;
    }
    SendTimeStamp(run);
    if (SendFirmware(run) != 0) {
      std::printf("\nFailure !!! - Upgrade fail!!");
      run.bEveryTerminalUpgraded = false;
    }
    run.link.Close();
    std::printf("\n");
  }
  run.nOutcome = RUN_COMPLETED;
}

void RunUsb(CRunState& run) {
  int nTerminals = run.link.EnumerateTerminals();
  const std::vector<CUnopenedTerminal> unopened = run.link.GetUnopenedTerminals();
  // A terminal that is there but cannot be opened is named instead.
  if (nTerminals == 0 && unopened.empty()) ReportNoUsbTerminal();
  std::vector<char> description(static_cast<size_t>(run.link.GetMaxDescLen()) + 1);
  if (g_szPortText[0] != '\0') {
    SearchBySerialNumber(run, nTerminals, description);
  } else {
    ReportUnopenedTerminals(unopened);
    if (!unopened.empty()) run.bEveryTerminalUpgraded = false;
    UpgradeEveryTerminal(run, nTerminals, description);
  }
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
  CRunState run{link, {}};
  std::printf("\nStart to download file:%s\n", g_bPackage == 1 ? g_strKernelPath.c_str() : g_szFileName);
  // One time stamp serves every terminal of the run.
  run.strTimeStamp = FormatLocalTimeStamp();
  // A person watching a terminal sees one progress line; anything else reads
  // the plain dots.
  const char* pszDots = std::getenv("BRIMLOAD_DOTS");
  const bool bProgressLine = IsStandardOutputTerminal() && (pszDots == nullptr || std::strcmp(pszDots, "1") != 0);
  CProgressLine progress(g_bPackage == 1 ? g_strKernelPath : std::string(g_szFileName));
  if (bProgressLine) link.Protocol().SetObserver(&progress);
  if (g_nPortKind == PORT_COM)
    RunSerialPort(run);
  else
    RunUsb(run);
  link.Protocol().SetObserver(nullptr);
  // The outcome's line end ends a progress line still drawn.
  CConsoleLines::Standard().ReleaseStatusLine();
  EndIfInterrupted();
  PrintOutcome(run.nOutcome);
  RemoveBuiltPackage();
  std::printf("Hit <Enter> to continue.\n");
  WaitForEnter();
  bool bSucceeded = run.nOutcome == RUN_SUCCESS || (run.nOutcome == RUN_COMPLETED && run.bEveryTerminalUpgraded);
  return bSucceeded ? 0 : 1;
}
