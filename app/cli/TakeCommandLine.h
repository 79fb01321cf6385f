#pragma once

#include "app/upgrade/DownloadRun.h"

class CHidBus;
class CRunStop;
struct CRunPlan;

// The command line up to the run: --help, --version and --list alone (which
// list bus), the options, the usage text for too few arguments, the
// arguments with the package build, the hints on standard error, the checks
// of the modes and the log, and the firmware read once and held to --sha256.
// True with the accepted plan and its firmware when the run goes on; false
// when the program ends here with nExitStatus (0: the usage text or an option
// shown; 1: --list found no terminal; 2: a rejection, shown and its Enter
// waited for). Touches no terminal, log or page; a package that cannot be
// built ends the process (BuildPackage).
bool TakeCommandLine(int argc, char* argv[], CHidBus& bus, CRunStop& stop, CRunPlan& plan, CRunFirmware& firmware,
                     int& nExitStatus);
