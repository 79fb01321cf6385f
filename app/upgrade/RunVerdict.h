#pragma once

#include <string>
#include <vector>

#include "app/model/StationModel.h"

class CTerminalUpgrade;

// The last word of a run over several terminals: how many were upgraded and
// each one that failed, with why. On standard error (in colour on a terminal
// that takes it), and on standard output's terminal too when standard error
// goes elsewhere; never on standard output through a pipe, which keeps the
// run's own texts. Beyond ten failed, the rest are counted and found in the
// log at strLogPath (empty without --log), else in the lines above.
void SayVerdict(const std::vector<CTerminalOutcome>& outcomes, const std::string& strLogPath);

// How an upgrade that ended stands, for the verdict.
CTerminalOutcome OutcomeOf(const CTerminalUpgrade& upgrade);
