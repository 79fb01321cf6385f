#pragma once

#include <string>
#include <vector>

#include "app/model/StationModel.h"

// The run's last word on the terminals it saw, by each one's last attempt:
//   "8 terminals: 5 upgraded, 3 FAILED: KT-7R-P03 (refused the firmware),
//    KT-7R-P05 (not answering), KT-7R-P07 (interrupted)"
//   "1 terminal: 1 upgraded"
//   "no terminal was found: none was upgraded"
// An interrupted terminal counts as failed, named with its brief (else
// "interrupted"), as the counts row has it: it was not upgraded. A terminal
// is named by its name, else its serial number, else its path. At most ten
// are named, then how many more and where they are (see NamedTerminals):
//   "45 terminals: 0 upgraded, 45 FAILED: KT-7R-P01 (not answering), …,
//    KT-7R-P10 (unplugged), and 35 more: see /var/log/kt7r.log"
// strLogPath: the --log file, or empty. bColour: the upgraded count in green
// and the failed part in red (for a terminal).
std::string VerdictLine(const std::vector<CTerminalOutcome>& outcomes, bool bColour = false,
                        const std::string& strLogPath = "");
