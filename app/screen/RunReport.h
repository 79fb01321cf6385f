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

// Why DownloadFile ended with nResult (empty for a file that could not be
// read: the file's own reason is on standard error already).
std::string UpgradeFailureReason(CTerminalLink& link, int nResult);
// Bytes, blocks, resends, time and rate of a successful upgrade.
std::string UpgradeSummary(CTerminalLink& link, double dSeconds);
// A note when the time-stamp request was not answered: the firmware still goes.
std::string TimeStampNote(CTerminalLink& link);
// No KT-7R terminal was found on USB.
std::string NoUsbTerminalReason();
std::string ReportNoUsbTerminal();
// A KT-7R terminal that is present but could not be opened, with why.
std::string UnopenedTerminalReason(const CUnopenedTerminal& terminal);
void ReportUnopenedTerminals(const std::vector<CUnopenedTerminal>& unopened);
