#include "app/cli/CommandLine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "app/cli/CommandHints.h"
#include "app/cli/ExitStatus.h"
#include "app/cli/RunPlan.h"
#include "app/firmware/PackageBuild.h"
#include "app/stop/InterruptWatch.h"
#include "app/stop/RunStop.h"
#include "package/Package.h"
#include "platform/Console.h"
#include "platform/FileSystem.h"
#include "platform/RegularFile.h"

const PORTKEYWORD g_aPortKeywords[] = {
    {PORT_COM, "COM"},
    {PORT_USB, "USB"},
    {0, ""},
};

namespace {

constexpr size_t KEYWORD_LENGTH = 3;
constexpr int COM_PORT_MAX = 255;

// The message of a rejected argument. A std::string rather than a fixed
// buffer, so that an over-long argument is shown whole.
__attribute__((format(printf, 1, 2))) std::string FormatMessage(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  va_list argsCopy;
  va_copy(argsCopy, args);
  const int nLength = std::vsnprintf(nullptr, 0, pszFormat, args);
  va_end(args);
  std::string strMessage;
  if (nLength > 0) {
    strMessage.resize(static_cast<size_t>(nLength) + 1);
    std::vsnprintf(strMessage.data(), strMessage.size(), pszFormat, argsCopy);
    strMessage.resize(static_cast<size_t>(nLength));
  }
  va_end(argsCopy);
  return strMessage;
}

// Whether a text fits the limit of the command line's texts. Text is never
// cut short: a shortened path could name another file.
bool Fits(const std::string& strText) { return strText.size() < TEXT_BUFFER_SIZE; }

// The firmware file: sets the file to send and the folder, and builds the
// package when both companion images lie in that folder. False when the
// argument is to be rejected as an invalid file.
bool TakeFirmwareFile(const char* pszArgument, CRunPlan& plan) {
  const std::string strArgument(pszArgument);
  if (!Fits(strArgument)) return false;
  plan.m_strFirmware = strArgument;
  plan.m_strSendPath = strArgument;
  // Both separators count: with only the backslash, fw/kernel.bin would take
  // the companion images from the current folder.
  const size_t nLastSeparator = strArgument.find_last_of("/\\");
  plan.m_strFolder = nLastSeparator == std::string::npos ? std::string() : strArgument.substr(0, nLastSeparator + 1);

  const bool bBootFound = EntryExists((plan.m_strFolder + PACKAGE_BOOT_IMAGE_NAME).c_str());
  const bool bIplFound = EntryExists((plan.m_strFolder + PACKAGE_IPL_IMAGE_NAME).c_str());
  if (!bBootFound || !bIplFound) return true;

  const std::string strPackagePath = plan.m_strFolder + PACKAGE_FILE_NAME;
  if (!Fits(strPackagePath)) return false;
  plan.m_bPackage = true;
  plan.m_strSendPath = strPackagePath;
  BuildPackage(plan);
  return true;
}

// The port: -COMn or -USB, the keyword in any letter case. The COM text goes
// to strComText; its number is checked once every argument has been looked at.
bool TakePort(const char* pszArgument, CRunPlan& plan, std::string& strComText) {
  if (pszArgument[0] == '-' && pszArgument[1] != '\0') plan.m_nPortKind = LookupPortKeyword(pszArgument + 1);
  switch (plan.m_nPortKind) {
    case PORT_COM:
      strComText = pszArgument + 1;
      return Fits(strComText);
    case PORT_USB:
      return std::strlen(pszArgument + 1) <= KEYWORD_LENGTH;
    default:
      return false;
  }
}

// The serial number after a USB port: #serial.
bool TakeSerialNumber(const char* pszArgument, CRunPlan& plan) {
  if (pszArgument[0] != '#' || pszArgument[1] == '\0') return false;
  plan.m_strSerial = pszArgument + 1;
  return Fits(plan.m_strSerial);
}

char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void PrintUsage() {
  PrintUsageText();
  std::printf("Hit <Enter> to continue.\n");
}

void PrintUsageText() {
  std::printf(" Brimload for KT-7R [Version %s]\n", BRIMLOAD_VERSION_TEXT);
  std::printf("\n");
  std::printf(" Brimload Usage information:\n");
  std::printf(" ---------------------------------------------------------------------------\n");
  std::printf(" Brimload_KT7 filename -port\n");
  std::printf("   fileName   Firmware file for upgrade.\n");
  std::printf("   -port      Communication port(COM or USB).\n");
  std::printf("     COMm   To open a RS-232 communication port with\n");
  std::printf("            115200 bps, 8 data bits, no parity, 1 stop bit.\n");
  std::printf("     USB [#SerialNumber]\n");
  std::printf("            To open KT-7R with assigned serial USB port to download.\n");
  std::printf("            It will download to all Terminal with USB, if don't assign serial.\n");
  std::printf(" ---------------------------------------------------------------------------\n\n");
}

std::string UsageSynopsis(const std::string& strProgram) {
  const std::string& p = strProgram;
  return " Usage:\n"
         "   " + p + " [OPTION]... FILE -COMn\n"
         "   " + p + " [OPTION]... FILE -USB\n"
         "   " + p + " [OPTION]... --serial SERIAL FILE -USB\n"
         "   " + p + " --list | --version | --help\n"
         " Quote '#SERIAL' after -USB in a shell: unquoted, # begins\n"
         " a comment, and the run takes every terminal there is.\n";
}

// Each option's description on lines of its own, indented, so that the text
// reads on a terminal of 60 columns.
const char* OptionHelpNotes() {
  return " Options, before the firmware file:\n"
         "   --serial SERIAL  (also --serial=SERIAL)\n"
         "        only the USB terminal with that serial number, as\n"
         "        -USB '#SERIAL' chooses it; not with -COMn,\n"
         "        --parallel or --watch.\n"
         "   --log FILE  (also --log=FILE)\n"
         "        the upgrade log, one line of JSON for each\n"
         "        terminal's upgrade; a log that cannot be opened\n"
         "        ends the run before anything is sent.\n"
         "   --parallel\n"
         "        every USB terminal at once (-USB without a serial\n"
         "        number); exit status 0 only when every one was\n"
         "        upgraded.\n"
         "   --watch\n"
         "        a station: the USB terminals present, then each one\n"
         "        as it is plugged in, once per plug-in; exit status\n"
         "        0 when no terminal's last attempt failed.\n"
         "        Both show a board, a row per USB port, and end\n"
         "        with a verdict. The first Ctrl-C takes no new\n"
         "        terminal and lets those under way finish, naming\n"
         "        them; a second cuts them short and names each one\n"
         "        to upgrade again. NO_COLOR=1: no colour.\n"
         "   --bell\n"
         "        rings the terminal's bell when a terminal fails and\n"
         "        when no upgrade is under way any more; USB only.\n"
         "   --serve [ADDRESS:]PORT  (also --serve=[ADDRESS:]PORT)\n"
         "        with --parallel or --watch: the station's page on\n"
         "        http://127.0.0.1:PORT/ (tiles, counts, firmware,\n"
         "        history), its state at /api/state and /events,\n"
         "        its records at /api/records, Prometheus's\n"
         "        metrics at /metrics. Another ADDRESS\n"
         "        opens it to the network. PORT 0: any free port.\n"
         "   --finish-within SECONDS  (also --finish-within=SECONDS)\n"
         "        with --parallel or --watch: after the first Ctrl-C\n"
         "        or SIGTERM the upgrades under way have at most\n"
         "        SECONDS (1 to 86400) to finish; those still under\n"
         "        way then are cut short and recorded as\n"
         "        interrupted, and the station ends as after its\n"
         "        stop. After a stop signal nothing waits for Enter.\n"
         "   --sha256 HEX  (also --sha256=HEX)\n"
         "        the SHA-256 of what is sent, 64 hexadecimal digits:\n"
         "        the package when System1.bin and System2.bin lie\n"
         "        beside FILE, else FILE. Any other firmware is\n"
         "        refused before a terminal is touched (status 2).\n"
         "   --station NAME  (also --station=NAME)\n"
         "        with --parallel or --watch: the station's name in\n"
         "        its records, page and /metrics (default: the host's\n"
         "        name); letters, digits, - _ . up to 64.\n"
         "   --   ends the options. A firmware file whose name begins\n"
         "        with -- is given after it, or as ./--name.\n"
         " Each only alone: --list (the USB terminals and their\n"
         " serial numbers), --version, --help or -h (this text).\n";
}

int ParseArguments(int argc, char* argv[], CRunPlan& plan, CRunStop& stop,
                   const std::vector<std::string>& typedOptions) {
  const CRunOptions options = plan.m_options;
  plan = CRunPlan{};
  plan.m_options = options;
  std::string strComText;
  // The hints on standard error come before the failure, whose Enter wait ends the program.
  CTypedCommand command{ProgramName(argc > 0 ? argv[0] : nullptr), typedOptions, {}};
  if (argc > 1) command.m_arguments.assign(argv + 1, argv + argc);
  auto RejectKeyword = [&](const char* pszArgument) {
    WriteHints(RejectionHints(command, pszArgument));
    return PresentFailure(stop, FormatMessage("Unexpected keyword : %s\n", pszArgument));
  };
  // Arguments are taken in order; the first rejection ends the parse. The
  // package is built while the first argument is handled, before any other check.
  for (int nPosition = 1; nPosition < argc; ++nPosition) {
    const char* pszArgument = argv[nPosition];
    if (nPosition == 1) {
      if (!TakeFirmwareFile(pszArgument, plan))
        return PresentFailure(stop, FormatMessage("Invalid File : %s\n", pszArgument));
    } else if (nPosition == 2) {
      if (!TakePort(pszArgument, plan, strComText)) return RejectKeyword(pszArgument);
    } else if (nPosition == 3) {
      // A serial port takes no third argument; it is skipped unseen.
      if (plan.m_nPortKind == PORT_USB && !TakeSerialNumber(pszArgument, plan)) return RejectKeyword(pszArgument);
    } else {
      break;  // the rest is ignored
    }
  }
  if (!EntryExists(plan.m_strSendPath.c_str())) {
    WriteHints(RejectionHints(command, std::string()));
    // Opening it says why it cannot be read, in the system's words.
    CRegularFile unread;
    unread.Open(plan.m_strSendPath.c_str());
    return PresentFailure(stop, FormatMessage("Invalid File : %s\n", plan.m_strSendPath.c_str()));
  }
  if (plan.m_nPortKind == PORT_COM) {
    plan.m_nComPort = ComPortNumber(strComText.c_str());
    if (plan.m_nComPort < 1) return PresentFailure(stop, FormatMessage("Invalid Port : %s\n", strComText.c_str()));
  }
  // --serial chooses the terminal as a third argument '#SERIAL' does; both may
  // be given only when they agree.
  const std::string& strSerialOption = plan.m_options.m_strSerial;
  if (!strSerialOption.empty()) {
    if (plan.m_nPortKind != PORT_USB) return PresentFailure(stop, "Option not for a serial port : --serial\n");
    if (!plan.m_strSerial.empty() && plan.m_strSerial != strSerialOption) {
      return PresentFailure(stop, FormatMessage("Serial numbers differ : --serial %s #%s\n", strSerialOption.c_str(),
                                                plan.m_strSerial.c_str()));
    }
    plan.m_strSerial = strSerialOption;
  }
  return 0;
}

int ComPortNumber(const char* pszPortText) {
  const size_t nLength = std::strlen(pszPortText);
  int nNumber = 0;
  for (const char* p = pszPortText + (nLength < KEYWORD_LENGTH ? nLength : KEYWORD_LENGTH); *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    // Leading zeros may make the text long; stop adding once out of range.
    if (nNumber <= COM_PORT_MAX) nNumber = nNumber * 10 + (*p - '0');
  }
  return nNumber <= COM_PORT_MAX ? nNumber : -1;
}

int LookupPortKeyword(const char* pszText) {
  // Only the first three characters decide.
  char szCandidate[KEYWORD_LENGTH + 1] = {};
  for (size_t i = 0; i < KEYWORD_LENGTH && pszText[i] != '\0'; ++i) szCandidate[i] = pszText[i];
  for (const PORTKEYWORD* pRow = g_aPortKeywords; pRow->nKind != 0; ++pRow) {
    if (KeywordMatches(szCandidate, pRow->szKeyword)) return pRow->nKind;
  }
  return -1;
}

int KeywordMatches(const char* pszCandidate, const char* pszKeyword) {
  if (std::strlen(pszCandidate) != std::strlen(pszKeyword)) return 0;
  // ASCII upper case only, whatever the locale: toupper follows the locale
  // that start-up sets, and a Latin-1 locale would fold other letters too.
  for (; *pszCandidate != '\0'; ++pszCandidate, ++pszKeyword) {
    if (UpperAscii(*pszCandidate) != UpperAscii(*pszKeyword)) return 0;
  }
  return 1;
}

int PresentFailure(CRunStop& stop, const std::string& strMessage) {
  // A stop key at its prompt ends the run as rejected, as Enter would.
  stop.SetRunEnded(EXIT_REJECTED);
  RemoveBuiltPackage();
  std::printf("\n%s", strMessage.c_str());
  std::printf("------------------------------------------\n");
  std::printf("Failure !!! - Hit <Enter> to continue.\n");
  WaitForEnter(stop);
  return 1;
}

void WaitForEnter(CRunStop& stop) {
  std::fflush(stdout);
  // Set before the stop is looked at: a signal that comes after the look
  // finds the flag and ends the program at once (app/stop/InterruptWatch).
  stop.SetAtEnterPrompt();
  // A stop signal is a termination request: after one (a station's first,
  // which let its upgrades finish, or one that came meanwhile) nobody is
  // waited for, whatever standard input is.
  if (stop.HasStopSignal()) {
    stop.EndIfInterrupted();
    return;
  }
  // End of input or a read error ends the wait as Enter would. A console read
  // that a stop key cut short is no Enter: the run ends as interrupted once
  // the watch thread has the signal; should none come, the wait is over.
  if (ReadEnterKey() == ENTER_CUT_SHORT) EndWhenInterrupted(stop, INTERRUPT_SIGNAL_WAIT_MS);
}
