#pragma once

#include <vector>

#include "app/RunFirmware.h"
#include "link/TerminalInfo.h"

class CTerminalLink;

// --parallel: upgrades the listed terminals all at once, each over a link of
// its own on the listing link's bus and on a thread of its own, so that one
// that fails, hangs up or is unplugged never stops or slows the others. Each
// terminal's text shows whole when it ends (see UpgradeOnBoard). Returns once
// every upgrade has ended (a stop signal closes their links): true when every
// terminal was upgraded.
bool UpgradeInParallel(CTerminalLink& listing, const CRunFirmware& firmware, const std::vector<CTerminalInfo>& terminals);
