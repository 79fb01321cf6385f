#pragma once

#include <string>
#include <vector>

// At most this many terminals are named on one line of standard error: a
// shift's failures would otherwise fill the screen. The rest are counted and
// pointed to.
constexpr size_t NAMED_TERMINALS_MAX = 10;

// The first NAMED_TERMINALS_MAX of names joined by ", ", then how many more
// and where each is: the log when there is one, else the lines above, where
// each was said as it ended:
//   "KT-7R-P01, …, KT-7R-P10, and 32 more: see /var/log/brimload/station.log"
//   "KT-7R-P01, …, KT-7R-P10, and 32 more above"
// strLogPath: the --log file, or empty.
std::string NamedTerminals(const std::vector<std::string>& names, const std::string& strLogPath);
// The same, with only how many more ("…, and 32 more"): for terminals whose
// ends are still to come.
std::string NamedTerminals(const std::vector<std::string>& names);
