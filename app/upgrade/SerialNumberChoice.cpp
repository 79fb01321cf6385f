/*
 * Gathers exact and partial matches in one pass over the list, then chooses only when a single
 * position fits.
 */
#include "app/upgrade/SerialNumberChoice.h"

CSerialNumberChoice ChooseBySerialNumber(const std::vector<CTerminalInfo>& terminals, const std::string& strText) {
  CSerialNumberChoice choice;
  std::vector<int> exact;
  std::vector<int> contained;
  const std::string strSearch = "-" + strText;
  for (size_t i = 0; i < terminals.size(); ++i) {
    if (terminals[i].m_strSerial == strText) exact.push_back(static_cast<int>(i));
    if (terminals[i].m_strDescription.find(strSearch) != std::string::npos) contained.push_back(static_cast<int>(i));
  }
  // One exact match shuts out all partial ones: with serials 12 and 123, text 12 picks the first
  // even if both descriptions hold "-12".
  const std::vector<int>& fitting = !exact.empty() ? exact : contained;
  if (fitting.size() == 1) {
    choice.m_nIndex = fitting[0];
  } else {
    choice.m_matches = fitting;
    choice.m_bShared = exact.size() > 1;
  }
  return choice;
}
