#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "platform/ConsoleLines.h"

// The console of a run that upgrades several terminals at once: the one lock
// for everything such a run writes. Each terminal under way may have a row, a
// progress line kept at the bottom of a terminal screen and redrawn in place;
// text on standard output and lines on standard error are written above the
// rows. Without live rows (standard output a file or a pipe, or a terminal
// that takes no cursor movement) rows are never drawn and text goes out as it
// comes. Lines on standard error, the board's own and any other (through the
// console, platform/ConsoleLines.h), clear the rows and draw them again after.
// Thread-safe; the console's turn is taken before the board's lock, never after.
class CTerminalBoard : private CLineGuard {
 public:
  explicit CTerminalBoard(bool bLive);
  ~CTerminalBoard() override;
  CTerminalBoard(const CTerminalBoard&) = delete;
  CTerminalBoard& operator=(const CTerminalBoard&) = delete;

  // Live rows on the terminal of standard output, unless BRIMLOAD_DOTS=1 asks
  // for the plain output.
  static bool WantsLiveRows();

  bool IsLive() const { return m_bLive; }
  // A new row at the bottom; its number for SetRow and RemoveRow.
  int AddRow(const std::string& strText);
  // A row's new text; drawn at most ten times a second.
  void SetRow(int nRow, const std::string& strText);
  void RemoveRow(int nRow);
  // Text on standard output, whole, above the rows.
  void PrintOutput(const std::string& strText);
  // One line (without its line end) on standard error, above the rows.
  void PrintError(const std::string& strLine);

 private:
  using CClock = std::chrono::steady_clock;
  // The console's guard: holds the board's lock from Clear to Restore.
  void Clear() override;
  void Restore() override;
  void EraseLocked();
  void DrawLocked();

  const bool m_bLive;
  std::mutex m_mutex;
  std::map<int, std::string> m_rows;
  int m_nNextRow = 0;
  size_t m_nDrawn = 0;  // rows on the screen below the text
  CClock::time_point m_tLastDraw;
};
