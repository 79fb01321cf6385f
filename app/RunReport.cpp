#include "app/RunReport.h"

#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/HidBus.h"

namespace {

constexpr double READ_TIMEOUT_SECONDS = READ_TIMEOUT_MS / 1000.0;

void ReportBlockFailure(const CTransferReport& report, int nResult) {
  if (nResult != ERR_RETRIES) {
    WriteErrorLine("brimload: the terminal ended the transfer at block %u with status %d", report.m_nFailedBlock,
                   report.m_nLastStatus);
  } else if (report.m_nTimeouts > 0) {
    WriteErrorLine("brimload: block %u was not accepted after five tries: no answer within %.0f s",
                   report.m_nFailedBlock, READ_TIMEOUT_SECONDS);
  } else if (report.m_nLastStatus >= 0) {
    WriteErrorLine("brimload: block %u was not accepted after five tries: the terminal answered status %d",
                   report.m_nFailedBlock, report.m_nLastStatus);
  } else {
    WriteErrorLine("brimload: block %u was not accepted after five tries: the answers were malformed",
                   report.m_nFailedBlock);
  }
}

}  // namespace

void ReportUpgradeFailure(CTerminalLink& link, int nResult) {
  const CTransferReport& report = link.Protocol().GetReport();
  if (nResult == ERR_FILE_OPEN) return;  // the file's own reason is on standard error already
  if (link.WasUnplugged()) {
    WriteErrorLine("brimload: the USB terminal was unplugged during the transfer");
  } else if (link.PortWasLost()) {
    WriteErrorLine(link.GetKind() == PORT_USB ? "brimload: the USB terminal stopped working"
                                              : "brimload: the terminal hung up the line");
  } else if (nResult == ERR_WRITE_TIMEOUT) {
    WriteErrorLine("brimload: the line took no data for 5 s (is the cable connected?)");
  } else {
    switch (report.m_eEnd) {
      case CTransferReport::END_HEADER_SILENT:
        WriteErrorLine("brimload: the terminal did not answer the firmware header within %.0f s", READ_TIMEOUT_SECONDS);
        break;
      case CTransferReport::END_HEADER_REFUSED:
        WriteErrorLine("brimload: the terminal refused the firmware (status %d, result %d)", report.m_nHeaderStatus,
                       report.m_nHeaderResult);
        break;
      case CTransferReport::END_HEADER_MALFORMED:
        WriteErrorLine("brimload: the terminal's answer to the firmware header was malformed");
        break;
      case CTransferReport::END_BLOCK:
        ReportBlockFailure(report, nResult);
        break;
      default:
        WriteErrorLine("brimload: the link was closed during the transfer");
        break;
    }
  }
}

void ReportUpgradeSummary(CTerminalLink& link, double dSeconds) {
  const CTransferReport& report = link.Protocol().GetReport();
  const double dRate = dSeconds > 0 ? report.m_nLength / dSeconds / 1024 : 0;
  WriteErrorLine("brimload: %u bytes in %u blocks, %u resends, %.1f s, %.1f KiB/s", report.m_nLength,
                 report.m_nBlocksAccepted, report.m_nResends, dSeconds, dRate);
}

void ReportTimeStampNote(CTerminalLink& link) {
  if (link.Protocol().TimeStampAnswered() || !link.IsOpen()) return;
  WriteErrorLine(
      "brimload: note: the terminal did not answer the time-stamp request; the firmware is sent all the same");
}

void ReportNoUsbTerminal() {
  WriteErrorLine("brimload: no KT-7R terminal found on USB (vendor 0x%04x, product 0x%04x)",
                 static_cast<unsigned>(KT7R_VENDOR_ID), static_cast<unsigned>(KT7R_PRODUCT_ID));
}
