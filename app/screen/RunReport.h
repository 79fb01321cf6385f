#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/TerminalInfo.h"

class CTerminalLink;

// The lines a run adds on standard error for a person: why an upgrade failed,
// what a successful one took, and notes along the way. Standard output keeps
// the run's own messages only.

// Each Report function prints its line ("brimload: " and the text) and hands
// the text back, without the program's name, for the upgrade log; the text is
// empty when there is nothing to say. The functions without Report only give
// the text, for a run that prints it its own way.

// Each reason says what happened, its likely cause and what to do next, in one
// line of under 160 characters (two rows of a console 80 wide); numbers a
// support desk needs (status, result, block) stay in it. Each brief is two to
// four words for a board row or a verdict, where the reason does not fit.

// Why DownloadFile ended with nResult (empty for a file that could not be
// read: the file's own reason is on standard error already).
std::string UpgradeFailureReason(CTerminalLink& link, int nResult);
// The same in brief:
//   "refused the firmware"  the header's answer refused it (status, result)
//   "not answering"         the header was not answered
//   "malformed answer"      the header's answer was malformed
//   "stopped answering"     a block was not answered five times
//   "blocks not accepted"   a block was asked for again five times
//   "malformed answers"     a block's answers were malformed five times
//   "ended the transfer"    the terminal stopped the transfer at a block
//   "unplugged"             the USB terminal was unplugged
//   "stopped working"       the USB device failed
//   "line hung up"          the serial line hung up
//   "line took no data"     a serial write timed out
//   "link closed"           the link was closed otherwise
//   "firmware not read"     the file could not be read (nothing was sent)
std::string UpgradeFailureBrief(CTerminalLink& link, int nResult);
// Bytes, blocks, resends, time and rate of a successful upgrade.
std::string UpgradeSummary(CTerminalLink& link, double dSeconds);
// A note when the time-stamp request was not answered: the firmware still goes.
std::string TimeStampNote(CTerminalLink& link);
// No KT-7R terminal was found on USB.
std::string NoUsbTerminalReason();
std::string ReportNoUsbTerminal();
// A KT-7R terminal that is present but could not be opened, with why.
std::string UnopenedTerminalReason(const CUnopenedTerminal& terminal);
// Why a device could not be opened, in brief: "no permission", "in use" (by
// another program), "in use by another run" (bClaim: the claim of
// CHidBus::HoldExclusive was refused, so another brimload holds it), "cannot
// be opened, check port and cable" (a lasting fault of the device, its port
// or its cable: EIO and the like) or "cannot be opened" (a passing cause,
// such as the process out of descriptors).
std::string DeviceOpenBrief(const CDeviceOpenError& error, bool bClaim);
// The same for a terminal a listing could not open (a listing never claims).
std::string UnopenedTerminalBrief(const CUnopenedTerminal& terminal);
void ReportUnopenedTerminals(const std::vector<CUnopenedTerminal>& unopened);
