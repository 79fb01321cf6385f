/*
 * Turns what a link and its protocol know after a transfer into lines for a person on standard
 * error. A failure is traced from the outside in: first the file, then the port, then a stalled
 * line, and last the end state in the protocol's report. The other functions cover a successful
 * transfer, an unanswered time stamp and trouble in finding or choosing a USB terminal.
 */
#include "app/RunReport.h"

#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/HidBus.h"

namespace {

constexpr double READ_TIMEOUT_SECONDS = READ_TIMEOUT_MS / 1000.0;

// Any result but ERR_RETRIES means that the terminal broke off the transfer itself. When the tries
// ran out, a counted timeout outranks a status, so a mix of silence and refusals is reported as
// silence. A negative last status leaves malformed answers as the reason.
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

// The order of the tests decides the message. A lost port also breaks the exchange, so the port is
// asked before the report's end state; otherwise the terminal's answers would be blamed for a
// pulled cable.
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
      // Takes the end states that have no message of their own, so that a failure here still gets
      // a line.
      default:
        WriteErrorLine("brimload: the link was closed during the transfer");
        break;
    }
  }
}

void ReportUpgradeSummary(CTerminalLink& link, double dSeconds) {
  const CTransferReport& report = link.Protocol().GetReport();
  // A zero duration gives rate 0 instead of a division by zero. For example, 512000 bytes in 10 s
  // are 50.0 KiB/s.
  const double dRate = dSeconds > 0 ? report.m_nLength / dSeconds / 1024 : 0;
  WriteErrorLine("brimload: %u bytes in %u blocks, %u resends, %.1f s, %.1f KiB/s", report.m_nLength,
                 report.m_nBlocksAccepted, report.m_nResends, dSeconds, dRate);
}

void ReportTimeStampNote(CTerminalLink& link) {
  // Also silent once the link is no longer open, since the note promises that the firmware
  // follows.
  if (link.Protocol().TimeStampAnswered() || !link.IsOpen()) return;
  WriteErrorLine(
      "brimload: note: the terminal did not answer the time-stamp request; the firmware is sent all the same");
}

void ReportNoUsbTerminal() {
  WriteErrorLine("brimload: no KT-7R terminal found on USB (vendor 0x%04x, product 0x%04x)",
                 static_cast<unsigned>(KT7R_VENDOR_ID), static_cast<unsigned>(KT7R_PRODUCT_ID));
}

void ReportUnopenedTerminals(const std::vector<CUnopenedTerminal>& unopened) {
  for (const CUnopenedTerminal& terminal : unopened)
    std::fprintf(stderr, "brimload: a KT-7R terminal at %s cannot be opened: %s\n", terminal.m_strPath.c_str(),
                 terminal.m_strReason.c_str());
}

// Speaks only when no terminal was chosen and at least two matched. The two messages differ
// because a longer text helps only when the given one is part of several numbers; a shared whole
// number stays ambiguous however it is typed.
void ReportSerialNumberUnclear(const std::vector<CTerminalInfo>& terminals, const CSerialNumberChoice& choice,
                               const std::string& strText) {
  if (choice.m_nIndex >= 0 || choice.m_matches.size() < 2) return;
  std::string strMatched;
  for (int nIndex : choice.m_matches) {
    const CTerminalInfo& terminal = terminals[static_cast<size_t>(nIndex)];
    // The separator is skipped for the first match, which gives a list such as "A at P1, B at P2".
    strMatched += (strMatched.empty() ? "" : ", ") + terminal.m_strDescription + " at " + terminal.m_strPath;
  }
  if (choice.m_bShared)
    std::fprintf(stderr,
                 "brimload: %zu terminals have the serial number %s (%s): it cannot tell them apart; plug in "
                 "only the one to upgrade\n",
                 choice.m_matches.size(), strText.c_str(), strMatched.c_str());
  else
    std::fprintf(stderr,
                 "brimload: #%s fits %zu terminals (%s) and is none's whole serial number: give the whole serial "
                 "number (brimload --list shows each)\n",
                 strText.c_str(), choice.m_matches.size(), strMatched.c_str());
}
