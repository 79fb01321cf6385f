#pragma once

#include <string>

#include "link/TerminalInfo.h"

class CTerminalBoard;
class CTerminalUpgrade;

// How a terminal of a run that upgrades several at once shows on standard
// output when the board has no live rows.
enum EBoardText {
  BOARD_TEXT_AS_ONE_AFTER_ANOTHER,  // its "USB Port:" line, its dots and its outcome, as -USB prints them
  BOARD_TEXT_OUTCOME_LINE,          // one line: its outcome (the watch station's events)
};

// One terminal's whole upgrade on a thread of its own: opens it, sends the
// time stamp and the firmware, closes it, writes its record, and only then
// shows its end on the board: with live rows, its row while under way and an
// outcome line after; else the text that eText says, whole. Reasons go to
// standard error with the terminal's name. An interrupted upgrade is recorded
// as such and shows nothing more.
void UpgradeOnBoard(CTerminalUpgrade& upgrade, const CTerminalInfo& info, CTerminalBoard& board, EBoardText eText);

// The line that tells how the upgrade ended: "Upgraded: NAME", "Failed: NAME:
// REASON", "Not opened: NAME: REASON".
std::string OutcomeLine(const CTerminalUpgrade& upgrade, const std::string& strName);
