#include "app/screen/RunReport.h"

#include <cstdarg>
#include <cstdio>

#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/HidBus.h"

namespace {

constexpr double READ_TIMEOUT_SECONDS = READ_TIMEOUT_MS / 1000.0;

__attribute__((format(printf, 1, 2))) std::string Text(const char* pszFormat, ...) {
  char sz[512];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(sz, sizeof sz, pszFormat, args);
  va_end(args);
  return sz;
}

std::string BlockFailureReason(const CTransferReport& report, int nResult) {
  if (nResult != ERR_RETRIES)
    return Text("the terminal ended the transfer at block %u with status %d", report.m_nFailedBlock,
                report.m_nLastStatus);
  if (report.m_nTimeouts > 0)
    return Text("block %u was not accepted after five tries: no answer within %.0f s", report.m_nFailedBlock,
                READ_TIMEOUT_SECONDS);
  if (report.m_nLastStatus >= 0)
    return Text("block %u was not accepted after five tries: the terminal answered status %d", report.m_nFailedBlock,
                report.m_nLastStatus);
  return Text("block %u was not accepted after five tries: the answers were malformed", report.m_nFailedBlock);
}

// Through the console, so that the line keeps clear of the progress line.
std::string Print(const std::string& strReason) {
  if (!strReason.empty()) WriteErrorLine("brimload: %s", strReason.c_str());
  return strReason;
}

}  // namespace

std::string UpgradeFailureReason(CTerminalLink& link, int nResult) {
  const CTransferReport& report = link.Protocol().GetReport();
  if (nResult == ERR_FILE_OPEN) return std::string();  // the file's own reason is on standard error already
  if (link.WasUnplugged()) return "the USB terminal was unplugged during the transfer";
  if (link.PortWasLost())
    return link.GetKind() == PORT_USB ? "the USB terminal stopped working" : "the terminal hung up the line";
  if (nResult == ERR_WRITE_TIMEOUT) return "the line took no data for 5 s (is the cable connected?)";
  switch (report.m_eEnd) {
    case CTransferReport::END_HEADER_SILENT:
      return Text("the terminal did not answer the firmware header within %.0f s", READ_TIMEOUT_SECONDS);
    case CTransferReport::END_HEADER_REFUSED:
      return Text("the terminal refused the firmware (status %d, result %d)", report.m_nHeaderStatus,
                  report.m_nHeaderResult);
    case CTransferReport::END_HEADER_MALFORMED:
      return "the terminal's answer to the firmware header was malformed";
    case CTransferReport::END_BLOCK:
      return BlockFailureReason(report, nResult);
    default:
      return "the link was closed during the transfer";
  }
}

std::string UpgradeSummary(CTerminalLink& link, double dSeconds) {
  const CTransferReport& report = link.Protocol().GetReport();
  const double dRate = dSeconds > 0 ? report.m_nLength / dSeconds / 1024 : 0;
  return Text("%u bytes in %u blocks, %u resends, %.1f s, %.1f KiB/s", report.m_nLength, report.m_nBlocksAccepted,
              report.m_nResends, dSeconds, dRate);
}

std::string TimeStampNote(CTerminalLink& link) {
  if (link.Protocol().TimeStampAnswered() || !link.IsOpen()) return std::string();
  return "note: the terminal did not answer the time-stamp request; the firmware is sent all the same";
}

std::string NoUsbTerminalReason() {
  return Text("no KT-7R terminal found on USB (vendor 0x%04x, product 0x%04x)", static_cast<unsigned>(KT7R_VENDOR_ID),
              static_cast<unsigned>(KT7R_PRODUCT_ID));
}

std::string ReportNoUsbTerminal() { return Print(NoUsbTerminalReason()); }

std::string UnopenedTerminalReason(const CUnopenedTerminal& terminal) {
  return "a KT-7R terminal at " + terminal.m_strPath + " cannot be opened: " + terminal.m_strReason;
}

void ReportUnopenedTerminals(const std::vector<CUnopenedTerminal>& unopened) {
  for (const CUnopenedTerminal& terminal : unopened) Print(UnopenedTerminalReason(terminal));
}
