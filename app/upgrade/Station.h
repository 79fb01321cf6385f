#pragma once

#include <memory>
#include <vector>

#include "link/TerminalInfo.h"

struct CFirmware;
struct CTerminalOutcome;
struct CRunContext;

// The runs that upgrade several USB terminals at once, each on a link and a
// thread of its own, so that one that fails, hangs up or is unplugged never
// stops or slows the others. On a terminal screen a board shows a row per
// port: the upgrade under way, or how the last one there ended and what to
// do. Both stop alike: the first stop signal takes no new terminal and lets
// the upgrades under way finish, naming them; a second cuts them short and
// names each one cut (app/stop). bBell: the board rings when a terminal fails
// and when none is under way any more. nFinishWithinS (--finish-within), when
// not 0: after the first stop signal the upgrades under way have at most that
// many seconds to finish; those still under way then are cut, recorded as
// interrupted and named, and the station ends as it ends after its stop.

// --parallel: the station over a fixed list. Each terminal's text shows
// whole when it ends, as -USB prints it. Returns once every upgrade has
// ended: true when every terminal was upgraded; each terminal's outcome is
// added to outcomes, for the run's verdict.
bool UpgradeInParallel(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware,
                       const std::vector<CTerminalInfo>& terminals, std::vector<CTerminalOutcome>& outcomes,
                       bool bBell = false, int nFinishWithinS = 0);

// --watch: a station. Upgrades the KT-7R terminals present at start, then each
// one as it is plugged in, once per plug-in. Standard output gets a line per
// event (plugged in, started, its outcome, unplugged); a terminal screen also
// shows the board and the counts. Once stopped, the counts and the verdict
// are printed; with a log, the station's start and end are in it too.
// Returns the exit status: 0 when no terminal's last attempt failed, else 1
// (a terminal that failed and was then upgraded on a replug counts as
// upgraded; one that another run holds is left alone and counts not at all).
int RunWatchStation(const CRunContext& context, const std::shared_ptr<const CFirmware>& pFirmware,
                    bool bBell = false, int nFinishWithinS = 0);
