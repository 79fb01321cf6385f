#include "app/screen/Verdict.h"

#include "app/screen/Colour.h"
#include "app/screen/NamedTerminals.h"

namespace {

std::string NameOf(const CTerminalOutcome& outcome) {
  if (!outcome.m_strName.empty()) return outcome.m_strName;
  if (!outcome.m_strSerial.empty()) return outcome.m_strSerial;
  return outcome.m_strPath;
}

std::string BriefOf(const CTerminalOutcome& outcome) {
  if (!outcome.m_strBrief.empty()) return outcome.m_strBrief;
  if (!outcome.m_strReason.empty()) return outcome.m_strReason;
  return outcome.m_eState == SLOT_INTERRUPTED ? "interrupted" : "";
}

}  // namespace

std::string VerdictLine(const std::vector<CTerminalOutcome>& outcomes, bool bColour, const std::string& strLogPath) {
  if (outcomes.empty()) return "no terminal was found: none was upgraded";
  int nUpgraded = 0;
  std::vector<std::string> failed;
  for (const CTerminalOutcome& outcome : outcomes) {
    if (outcome.m_eState == SLOT_UPGRADED) {
      ++nUpgraded;
      continue;
    }
    const std::string strBrief = BriefOf(outcome);
    failed.push_back(NameOf(outcome) + (strBrief.empty() ? "" : " (" + strBrief + ")"));
  }
  const size_t nFailed = failed.size();
  const std::string strFailed = nFailed == 0 ? "" : ": " + NamedTerminals(failed, strLogPath);
  const size_t nTerminals = outcomes.size();
  std::string strLine = std::to_string(nTerminals) + (nTerminals == 1 ? " terminal: " : " terminals: ");
  strLine += Coloured(std::to_string(nUpgraded) + " upgraded", bColour && nUpgraded > 0 ? COLOUR_GREEN : COLOUR_NONE);
  if (nFailed > 0)
    strLine += ", " + Coloured(std::to_string(nFailed) + " FAILED" + strFailed, bColour ? COLOUR_RED : COLOUR_NONE);
  return strLine;
}
