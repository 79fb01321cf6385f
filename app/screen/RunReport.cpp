#include "app/screen/RunReport.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "link/BusWatcher.h"
#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/HidBus.h"

namespace {

// Dividing by 1000.0 keeps the fraction of a second, but the messages print it with %.0f: 2600 ms
// would be 2.6 here and read "3 s".
constexpr double READ_TIMEOUT_SECONDS = READ_TIMEOUT_MS / 1000.0;

// The format attribute lets the compiler check each call's arguments against its format string.
__attribute__((format(printf, 1, 2))) std::string Text(const char* pszFormat, ...) {
  char sz[512];
  va_list args;
  va_start(args, pszFormat);
  // At most 511 characters fit; vsnprintf cuts a longer text and still ends it with a null, so the
  // return reads a whole string.
  std::vsnprintf(sz, sizeof sz, pszFormat, args);
  va_end(args);
  return sz;
}

// What happened comes first, in the words it always had where they were
// right, so that a person or a script that looks for them still finds them;
// the likely cause and what to do follow.
std::string BlockFailureReason(const CTransferReport& report, int nResult) {
  // Any result but ERR_RETRIES is told as the terminal's own decision, so the tries are not
  // mentioned.
  if (nResult != ERR_RETRIES)
    return Text("the terminal ended the transfer at block %u with status %d: it did not take this firmware; check "
                "the file, then retry",
                report.m_nFailedBlock, report.m_nLastStatus);
  // A time-out in the report outranks the last status: with both present, the text speaks of
  // silence and not of damaged data.
  if (report.m_nTimeouts > 0)
    return Text("block %u was not accepted after five tries: no answer within %.0f s; check that the terminal is "
                "switched on and connected, then retry",
                report.m_nFailedBlock, READ_TIMEOUT_SECONDS);
  // Answers reset the count of failures: a block that keeps being answered
  // badly ends at the bound of tries per block, not after five.
  // A terminal asks for a block again when its checksum failed: the line damages the data.
  if (report.m_nLastStatus >= 0)
    return Text("block %u was not accepted: the terminal kept answering status %d, the data arrives damaged; check "
                "the cable, then retry",
                report.m_nFailedBlock, report.m_nLastStatus);
  // Reached with no time-out and a negative last status, so there is no status number to show.
  return Text("block %u was not accepted: its answers kept coming malformed, the line damages data; check the cable, "
              "then retry",
              report.m_nFailedBlock);
}

// Makes the same tests in the same order as BlockFailureReason; a case added to one needs its
// place in the other, or the row and the full reason would tell different causes.
std::string BlockFailureBrief(const CTransferReport& report, int nResult) {
  if (nResult != ERR_RETRIES) return "ended the transfer";
  if (report.m_nTimeouts > 0) return "stopped answering";
  if (report.m_nLastStatus >= 0) return "blocks not accepted";
  return "malformed answers";
}

// Through the console, so that the line keeps clear of the progress line.
std::string Print(const std::string& strReason) {
  if (!strReason.empty()) WriteFailureLine("brimload: %s", strReason.c_str());
  return strReason;
}

}  // namespace

// The first cause that fits wins. The state of the port comes before m_eEnd because a lost device
// explains the stage at which the protocol stopped, while the stage alone would read as a silent
// or refusing terminal.
std::string UpgradeFailureReason(CTerminalLink& link, int nResult) {
  const CTransferReport& report = link.Protocol().GetReport();
  const bool bUsb = link.GetKind() == PORT_USB;
  if (nResult == ERR_FILE_OPEN) return std::string();  // the file's own reason is on standard error already
  // Tested before PortWasLost, so if both hold the operator reads of the unplugging and not of a
  // device that stopped working.
  if (link.WasUnplugged()) return "the USB terminal was unplugged during the transfer: plug it in again and upgrade it again";
  if (link.PortWasLost())
    return bUsb ? "the USB terminal stopped working during the transfer: unplug it, plug it in again and retry"
                : "the terminal hung up the line: check that it is switched on and its cable is seated, then retry";
  if (nResult == ERR_WRITE_TIMEOUT)
    return Text("the line took no data for %u s: check that the cable is connected and the terminal switched on, "
                "then retry",
                static_cast<unsigned>(WRITE_DEADLINE_SECONDS));
  switch (report.m_eEnd) {
    case CTransferReport::END_HEADER_SILENT:
      // Both formats take exactly one %.0f, so the one argument after them serves either; a change
      // to one must keep that.
      return Text(bUsb ? "the terminal did not answer the firmware header within %.0f s: check that it is switched "
                         "on, then replug it and retry"
                       : "the terminal did not answer the firmware header within %.0f s: check that it is switched "
                         "on and its cable is in this port, then retry",
                  READ_TIMEOUT_SECONDS);
    case CTransferReport::END_HEADER_REFUSED:
      // The header tells the terminal only the kind of transfer and its length.
      return Text("the terminal refused the firmware (status %d, result %d): the file is likely not a KT-7R firmware "
                  "or too large for it; check the file",
                  report.m_nHeaderStatus, report.m_nHeaderResult);
    case CTransferReport::END_HEADER_MALFORMED:
      return bUsb ? "the terminal's answer to the firmware header was malformed: replug the terminal and retry"
                  : "the terminal's answer to the firmware header was malformed: check that a KT-7R is on this port "
                    "and the cable is sound, then retry";
    case CTransferReport::END_BLOCK:
      return BlockFailureReason(report, nResult);
    default:
      return "the link was closed during the transfer: upgrade the terminal again";
  }
}

// Keeps the order of UpgradeFailureReason, so that both name the same cause for the same link and
// result.
std::string UpgradeFailureBrief(CTerminalLink& link, int nResult) {
  const CTransferReport& report = link.Protocol().GetReport();
  if (nResult == ERR_FILE_OPEN) return "firmware not read";
  if (link.WasUnplugged()) return "unplugged";
  if (link.PortWasLost()) return link.GetKind() == PORT_USB ? "stopped working" : "line hung up";
  if (nResult == ERR_WRITE_TIMEOUT) return "line took no data";
  switch (report.m_eEnd) {
    case CTransferReport::END_HEADER_SILENT:
      return "not answering";
    case CTransferReport::END_HEADER_REFUSED:
      return "refused the firmware";
    case CTransferReport::END_HEADER_MALFORMED:
      return "malformed answer";
    case CTransferReport::END_BLOCK:
      return BlockFailureBrief(report, nResult);
    default:
      return "link closed";
  }
}

std::string UpgradeSummary(CTerminalLink& link, double dSeconds) {
  const CTransferReport& report = link.Protocol().GetReport();
  // A duration of zero gives a rate of 0 instead of a division by zero. For example, 524288 bytes
  // in 4 s are 131072 bytes a second, shown as 128.0 KiB/s.
  const double dRate = dSeconds > 0 ? report.m_nLength / dSeconds / 1024 : 0;
  return Text("%u bytes in %u blocks, %u resends, %.1f s, %.1f KiB/s", report.m_nLength, report.m_nBlocksAccepted,
              report.m_nResends, dSeconds, dRate);
}

std::string TimeStampNote(CTerminalLink& link) {
  // A closed link gets no note, since the text promises that the firmware is still sent.
  if (link.Protocol().TimeStampAnswered() || !link.IsOpen()) return std::string();
  return "note: the terminal did not answer the time-stamp request; the firmware is sent all the same";
}

std::string NoUsbTerminalReason() {
  // %04x pads to four hex digits, so 0x1b would read 0x001b; the casts give the variadic call the
  // unsigned type that %x expects.
  return Text("no KT-7R terminal found on USB (vendor 0x%04x, product 0x%04x): check that one is plugged in and "
              "switched on",
              static_cast<unsigned>(KT7R_VENDOR_ID), static_cast<unsigned>(KT7R_PRODUCT_ID));
}

std::string ReportNoUsbTerminal() { return Print(NoUsbTerminalReason()); }

namespace {

bool IsPermissionError(const CDeviceOpenError& error) { return error.m_nError == EACCES || error.m_nError == EPERM; }

// A cause that stays while the terminal stays plugged in and is none of
// permission: the device itself, its port or its cable (EIO and the like).
bool IsDeviceFault(const CDeviceOpenError& error) {
  return error.m_nError != 0 && !IsPermissionError(error) && !IsPassingOpenError(error);
}

}  // namespace

std::string UnopenedTerminalReason(const CUnopenedTerminal& terminal) {
  std::string strReason = "a KT-7R terminal at " + terminal.m_strPath + " cannot be opened: " + terminal.m_strReason;
  // The system's words alone say nothing of what to do; it is not tried again until it is replugged.
  if (IsDeviceFault(terminal.m_error)) strReason += ": check the port and the cable, then replug the terminal";
  return strReason;
}

std::string DeviceOpenBrief(const CDeviceOpenError& error, bool bClaim) {
  if (IsPermissionError(error)) return "no permission";
  if (error.m_nError == EBUSY || error.m_nError == EWOULDBLOCK) return bClaim ? "in use by another run" : "in use";
  if (IsDeviceFault(error)) return "cannot be opened, check port and cable";
  return "cannot be opened";
}

// A listing only opens: it never claims.
std::string UnopenedTerminalBrief(const CUnopenedTerminal& terminal) { return DeviceOpenBrief(terminal.m_error, false); }

// Prints one line per terminal in the order given, and none for an empty list; the text Print
// returns is dropped.
void ReportUnopenedTerminals(const std::vector<CUnopenedTerminal>& unopened) {
  for (const CUnopenedTerminal& terminal : unopened) Print(UnopenedTerminalReason(terminal));
}
