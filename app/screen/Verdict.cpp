/*
 * Sorts the outcomes into upgraded and everything else in one pass, gathering the names and briefs
 * of the latter as it goes, then joins both parts into one line.
 */
#include "app/screen/Verdict.h"

#include "app/screen/Colour.h"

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

std::string VerdictLine(const std::vector<CTerminalOutcome>& outcomes, bool bColour) {
  if (outcomes.empty()) return "no terminal was found: none was upgraded";
  int nUpgraded = 0;
  std::string strFailed;
  int nFailed = 0;
  for (const CTerminalOutcome& outcome : outcomes) {
    if (outcome.m_eState == SLOT_UPGRADED) {
      ++nUpgraded;
      continue;
    }
    ++nFailed;
    const std::string strBrief = BriefOf(outcome);
    // The first failure opens the list with a colon and later ones follow a comma; an empty brief
    // leaves no brackets. Two failures may give ": P03 (not answering), P05", which is set behind
    // "2 FAILED" below.
    strFailed += (nFailed == 1 ? ": " : ", ") + NameOf(outcome) + (strBrief.empty() ? "" : " (" + strBrief + ")");
  }
  const size_t nTerminals = outcomes.size();
  std::string strLine = std::to_string(nTerminals) + (nTerminals == 1 ? " terminal: " : " terminals: ");
  // Green needs at least one upgrade: "0 upgraded" stays plain even with bColour.
  strLine += Coloured(std::to_string(nUpgraded) + " upgraded", bColour && nUpgraded > 0 ? COLOUR_GREEN : COLOUR_NONE);
  if (nFailed > 0)
    strLine += ", " + Coloured(std::to_string(nFailed) + " FAILED" + strFailed, bColour ? COLOUR_RED : COLOUR_NONE);
  return strLine;
}
