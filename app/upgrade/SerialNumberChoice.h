#pragma once

#include <string>
#include <vector>

#include "link/TerminalInfo.h"

// Which listed terminal `-USB #TEXT` chooses, the one that --list shows with
// #TEXT: the terminal whose serial number is the text; failing that, the one
// terminal whose description holds a dash and the text (the rule of old, so
// that a part of a serial number still chooses when it fits one terminal).
// A text that fits several terminals and none exactly chooses none, and so
// does a serial number that two terminals share: upgrading the wrong terminal
// is worse than upgrading none.
struct CSerialNumberChoice {
  int m_nIndex = -1;           // position in the list, -1: none chosen
  std::vector<int> m_matches;  // when none was chosen: the positions the text fits
  bool m_bShared = false;      // when none was chosen: they all have that very serial number
};

CSerialNumberChoice ChooseBySerialNumber(const std::vector<CTerminalInfo>& terminals, const std::string& strText);
