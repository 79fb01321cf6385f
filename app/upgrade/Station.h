#pragma once

#include <memory>
#include <vector>

#include "link/TerminalInfo.h"

struct CFirmware;
struct CRunContext;

// The runs that upgrade several USB terminals at once, each on a link and a
// thread of its own, so that one that fails, hangs up or is unplugged never
// stops or slows the others.

// --parallel: the station over a fixed list. Each terminal's text shows
// whole when it ends, as -USB prints it; on a terminal screen a progress row
// each instead. Returns once every upgrade has ended (a stop signal closes
// their links): true when every terminal was upgraded.
bool UpgradeInParallel(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware,
                       const std::vector<CTerminalInfo>& terminals);

// --watch: a station. Upgrades the KT-7R terminals present at start, then each
// one as it is plugged in, once per plug-in. Standard output gets a line per
// event (plugged in, started, its outcome, unplugged); a terminal screen also
// shows a progress row for each upgrade under way and the counts. The first
// stop signal stops taking new terminals and lets the upgrades under way
// finish on their own time-outs; then the counts are printed. Returns the
// exit status: 0 when no upgrade failed, else 1.
int RunWatchStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware);
