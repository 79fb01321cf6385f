#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

// Standard output's status line (the progress line, redrawn in place) and the
// lines for a person on standard error, kept apart where both reach one
// terminal. Every such line goes through here while a status line may be
// drawn, so that none runs into it: a line written while the status line's
// transfer goes on clears it first and draws it again after; once that
// transfer is over, the line ends it and it stays above. Thread-safe.
// What else a terminal screen shows below the text and must keep clear of a
// line: the rows of a run that upgrades several terminals at once. Clear
// erases them and holds them still until Restore draws them again.
// What a line for a person is about: a failure (an upgrade that failed, a
// terminal that could not be opened) or anything else. Where standard error
// is the system journal a failure's line carries the error priority, so that
// the journal's errors list the failed terminals.
enum ELinePriority {
  LINE_NOTICE,
  LINE_FAILURE,
};

// Writes one line for a person (without its line end) and its line end to
// pErr, and flushes it: the one place such lines reach standard error. On the
// journal's stream a failure's line begins with the error priority ("<3>").
// Allocates nothing.
void WritePersonLine(FILE* pErr, const char* pszLine, ELinePriority ePriority);

class CLineGuard {
 public:
  virtual ~CLineGuard() = default;
  virtual void Clear() = 0;
  virtual void Restore() = 0;
};

class CConsoleLines {
 public:
  // pOut carries the status line, pErr the lines; bShared: both reach the same
  // terminal (else a line never touches the status line).
  CConsoleLines(FILE* pOut, FILE* pErr, bool bShared) : m_pOut(pOut), m_pErr(pErr), m_bShared(bShared) {}

  // Standard output and standard error.
  static CConsoleLines& Standard();

  // Draws strText in place of the status line drawn before, blanking what a
  // longer one left, within nWidth columns. Nothing once closed.
  void DrawStatusLine(const std::string& strText, size_t nWidth);
  // The status line's transfer is over: it stays as drawn until a line ends it.
  void SettleStatusLine();
  // Standard output goes on from the end of the status line: it is no longer drawn.
  void ReleaseStatusLine();
  // One line (without its line end) on standard error.
  void WriteLine(const char* pszLine, ELinePriority ePriority = LINE_NOTICE);
  // Who is cleared around each line from now on (null: none). A guard never
  // writes a line itself while it holds its rows still.
  void SetLineGuard(CLineGuard* pGuard);
  // The program's last line: begins on a line of its own whatever the cursor
  // is after (a status line, dots, the terminal's echo of ^C), and no status
  // line is drawn after it. Waits a bounded time for a thread that holds the
  // console (blocked on a terminal that takes no output) and writes all the same.
  void WriteClosingLine(const char* pszLine);

 private:
  enum EStatus { STATUS_NONE, STATUS_LIVE, STATUS_SETTLED, STATUS_CLOSED };

  // One caller at a time writes the console and owns the state below it, for
  // as long as it holds a turn (a turn waited for a bounded time may not come).
  class CTurn;
  void Take();
  bool TakeWithin(std::chrono::milliseconds wait);
  void Give();

  std::mutex m_mutex;
  std::condition_variable m_cvFree;
  bool m_bTaken = false;  // under m_mutex
  FILE* const m_pOut;
  FILE* const m_pErr;
  const bool m_bShared;
  EStatus m_eStatus = STATUS_NONE;
  std::string m_strDrawn;  // the status line as drawn
  size_t m_nWidth = 0;     // the columns it may take
  CLineGuard* m_pGuard = nullptr;
};

// A line on standard error through the standard console, printf-style,
// without its line end. Allocates nothing: it also names what memory could
// not be had. Longer than ERROR_LINE_MAX bytes, it is cut there.
constexpr size_t ERROR_LINE_MAX = 2047;
void WriteErrorLine(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The same for a line about a failure (see ELinePriority).
void WriteFailureLine(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
// The program's last line on standard error, printf-style (see WriteClosingLine).
void WriteClosingErrorLine(const char* pszFormat, ...) __attribute__((format(printf, 1, 2)));
