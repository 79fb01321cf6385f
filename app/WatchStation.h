#pragma once

#include "app/RunFirmware.h"

class CTerminalLink;

// --watch: a station. Upgrades the KT-7R terminals present at start, then each
// one as it is plugged in, all at once, each on its own link and thread as
// --parallel does. A terminal is upgraded once per plug-in: one whose device
// path stays present from one listing to the next is the same plug-in.
// Standard output gets a line per event (plugged in, started, its outcome,
// unplugged); a terminal screen also shows a progress row for each upgrade
// under way and the counts. The first stop signal stops taking new terminals
// and lets the upgrades under way finish on their own time-outs; then the
// counts are printed. Returns the exit status: 0 when no upgrade failed, else 1.
int RunWatchStation(CTerminalLink& listing, const CRunFirmware& firmware);
