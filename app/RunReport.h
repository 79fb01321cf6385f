#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/SerialNumberChoice.h"
#include "link/TerminalInfo.h"

class CTerminalLink;

// The lines a run adds on standard error for a person: why an upgrade failed,
// what a successful one took, and notes along the way. Standard output keeps
// the run's own messages only.

// One line naming why DownloadFile ended with nResult.
void ReportUpgradeFailure(CTerminalLink& link, int nResult);
// Bytes, blocks, resends, time and rate of a successful upgrade.
void ReportUpgradeSummary(CTerminalLink& link, double dSeconds);
// A note when the time-stamp request was not answered: the firmware still goes.
void ReportTimeStampNote(CTerminalLink& link);
// No KT-7R terminal was found on USB.
void ReportNoUsbTerminal();
// Each KT-7R terminal that is present but could not be opened, with why.
void ReportUnopenedTerminals(const std::vector<CUnopenedTerminal>& unopened);
// Why -USB #TEXT chose none of several terminals that it fits.
void ReportSerialNumberUnclear(const std::vector<CTerminalInfo>& terminals, const CSerialNumberChoice& choice,
                               const std::string& strText);
