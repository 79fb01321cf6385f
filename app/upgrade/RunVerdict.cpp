#include "app/upgrade/RunVerdict.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/screen/Colour.h"
#include "app/screen/Verdict.h"
#include "app/upgrade/TerminalUpgrade.h"
#include "platform/Console.h"
#include "platform/ConsoleLines.h"

void SayVerdict(const std::vector<CTerminalOutcome>& outcomes, const std::string& strLogPath) {
  // With a terminal that was not upgraded it tells a failure.
  const bool bFailure = std::any_of(outcomes.begin(), outcomes.end(),
                                    [](const CTerminalOutcome& outcome) { return outcome.m_eState != SLOT_UPGRADED; });
  const std::string strVerdict = VerdictLine(outcomes, WantsColour(StandardErrorTakesColour()), strLogPath);
  if (bFailure)
    WriteFailureLine("brimload: %s", strVerdict.c_str());
  else
    WriteErrorLine("brimload: %s", strVerdict.c_str());
  if (IsStandardOutputTerminal() && !StandardErrorSharesOutputTerminal()) {
    std::printf("%s\n", VerdictLine(outcomes, WantsColour(EnableCursorControl()), strLogPath).c_str());
    std::fflush(stdout);
  }
}

CTerminalOutcome OutcomeOf(const CTerminalUpgrade& upgrade) {
  CTerminalOutcome outcome;
  outcome.m_strName = upgrade.Name();
  outcome.m_strPath = upgrade.Target().m_info.m_strPath;
  outcome.m_strSerial = upgrade.Target().m_info.m_strSerial;
  switch (upgrade.Outcome()) {
    case UPGRADE_SUCCESS: outcome.m_eState = SLOT_UPGRADED; break;
    case UPGRADE_INTERRUPTED: outcome.m_eState = SLOT_INTERRUPTED; break;
    // Every other outcome, a terminal that could not be opened included, counts as failed.
    default: outcome.m_eState = SLOT_FAILED; break;
  }
  outcome.m_strBrief = upgrade.Brief();
  outcome.m_strReason = upgrade.Reason();
  return outcome;
}
