#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/model/StationModel.h"

class CConsoleLines;

// The screen of a run that upgrades several terminals at once: one thread
// that draws the station model and is the only writer of the run's output.
// It writes the model's journal in order (standard output texts as they are,
// standard error entries as lines) and, on a live terminal, a board below the
// text: one row per port in the model's board order (by path), an upgrade
// under way as its progress, a finished one as its final state and what to do
// ("upgraded - unplug", "FAILED: refused the firmware - replug to retry",
// "interrupted - upgrade again"), then the footer rows and the counts row:
// redrawn in place at most ten times a second, a change within that time
// drawn once it is over, and at least twice a second. A transfer without a
// block accepted for longer than m_silentAfter shows "not answering for N s"
// instead of its rate and time left.
// Rows never wrap (cut to the width taken at each draw, colour codes taking no
// column, and a narrowed window is erased by the rows its reflow made); more
// rows than the window has lines end in a "... N more" row. When the view
// stops, the board is drawn a last time and stays. The model's lock is never
// held while writing, so a screen that takes nothing (Ctrl-S, a stalled
// session) stops only this thread: the transfers and a bounded stop go on.
// Without live rows, standard output carries exactly the texts said, in
// order: no rows, no colour, no bell.
class CBoardView {
 public:
  struct CSettings {
    FILE* m_pOut = stdout;
    FILE* m_pErr = stderr;
    bool m_bLive = false;  // rows below the text, redrawn in place
    // The terminal's columns and its window's lines, 0 when unknown: asked on
    // the drawing thread at each pass.
    std::function<int()> m_fnColumns;
    std::function<int()> m_fnLines;
    bool m_bCountsRow = false;  // a last row "Upgraded: N  Failed: N  Under way: N"
    // While live: upgraded rows green, failed ones red, interrupted ones and
    // terminals not answering yellow (see WantsColour in Colour.h).
    bool m_bColour = false;
    // While live: a bell once a pass in which an upgrade failed, and once the
    // upgrades under way fall to none.
    bool m_bBell = false;
    // How long a transfer goes without a block accepted before its row says
    // the terminal is not answering.
    std::chrono::milliseconds m_silentAfter{3000};
    // While live, the console whose lines on standard error clear the rows
    // and have them drawn again after (the view is its line guard); or none.
    CConsoleLines* m_pConsole = nullptr;
  };
  // Live rows on the terminal of standard output, unless BRIMLOAD_DOTS=1 asks
  // for the plain output.
  static bool WantsLiveRows();
  // Standard output and standard error, the terminal's size, the standard
  // console; bLive as the caller decided (WantsLiveRows); colour when live
  // and NO_COLOR does not forbid it (WantsColour); no bell.
  static CSettings StandardSettings(bool bLive);

  // The model outlives the view.
  CBoardView(CStationModel& model, CSettings settings);
  // Stop().
  ~CBoardView();
  CBoardView(const CBoardView&) = delete;
  CBoardView& operator=(const CBoardView&) = delete;

  // Starts the drawing thread (once); false when no thread could be started.
  bool Start();
  bool IsLive() const { return m_bLive; }
  // Writes every journal entry left, draws the board a last time, leaving it
  // on the screen with the cursor below it, and joins the thread. Waits as
  // long as the screen takes; a closed model ends the drawing too (what is
  // said after Close is not written).
  void Stop();
  // The same, waiting at most wait for a thread blocked on a screen that
  // takes nothing; false when it gave up. The caller then ends the program
  // at once (std::_Exit): destroying the view waits for the screen, as would
  // exit's flush of standard output, whose lock the blocked thread holds.
  bool StopWithin(std::chrono::milliseconds wait);

  // The row "Upgraded: N  Failed: N  Under way: N": terminals by their last
  // attempt (an interrupted one counts as failed) and the upgrades under way.
  static std::string CountsRow(const CTerminalCounts& counts);

 private:
  class CDrawing;
  void LeaveConsole();

  const bool m_bLive;
  CConsoleLines* const m_pConsole;
  std::unique_ptr<CDrawing> m_pDrawing;
  std::thread m_hThread;
  bool m_bGuarding = false;
};
