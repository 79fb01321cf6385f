#include "platform/ConsoleLines.h"

#include <cstdarg>
#include <cstring>

#include "platform/Console.h"
#include "platform/JournalStream.h"

namespace {

// How long the closing line waits for a thread that holds the console.
constexpr auto CLOSING_LINE_WAIT = std::chrono::milliseconds(500);

}  // namespace

void WritePersonLine(FILE* pErr, const char* pszLine, ELinePriority ePriority) {
  // The journal reads "<N>" at a line's start as its priority: 3, error.
  const char* pszPrefix = ePriority == LINE_FAILURE && IsJournalStream(pErr) ? "<3>" : "";
  if (std::strpbrk(pszLine, "\r\n") == nullptr) {
    std::fprintf(pErr, "%s%s\n", pszPrefix, pszLine);  // one call: never interleaved
    std::fflush(pErr);
    return;
  }
  // One line whatever its text holds: a line end inside it (from a file name,
  // an argument or a device's string) is shown as \n or \r, so that the line
  // stays whole, in the journal at its priority too.
  std::fputs(pszPrefix, pErr);
  for (const char* p = pszLine; *p != '\0';) {
    const size_t n = std::strcspn(p, "\r\n");
    std::fwrite(p, 1, n, pErr);
    p += n;
    if (*p == '\0') break;
    std::fputs(*p == '\n' ? "\\n" : "\\r", pErr);
    ++p;
  }
  std::fputc('\n', pErr);
  std::fflush(pErr);
}

// A turn for the length of a scope. Only a turn that was had is given back, so a timed-out one
// cannot free the console under its holder.
class CConsoleLines::CTurn {
 public:
  explicit CTurn(CConsoleLines& console) : m_console(console), m_bHeld(true) { console.Take(); }
  CTurn(CConsoleLines& console, std::chrono::milliseconds wait)
      : m_console(console), m_bHeld(console.TakeWithin(wait)) {}
  ~CTurn() {
    if (m_bHeld) m_console.Give();
  }
  CTurn(const CTurn&) = delete;
  CTurn& operator=(const CTurn&) = delete;
  bool Held() const { return m_bHeld; }

 private:
  CConsoleLines& m_console;
  const bool m_bHeld;
};

CConsoleLines& CConsoleLines::Standard() {
  static CConsoleLines s_console(stdout, stderr, StandardErrorSharesOutputTerminal());
  return s_console;
}

void CConsoleLines::Take() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_cvFree.wait(lock, [this] { return !m_bTaken; });
  m_bTaken = true;
}

bool CConsoleLines::TakeWithin(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // A time-out leaves the flag alone, since it belongs to the thread that holds the turn.
  if (!m_cvFree.wait_for(lock, wait, [this] { return !m_bTaken; })) return false;
  m_bTaken = true;
  return true;
}

void CConsoleLines::Give() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bTaken = false;
  }
  // Waking one waiter is enough, as only one can take the turn.
  m_cvFree.notify_one();
}

void CConsoleLines::DrawStatusLine(const std::string& strText, size_t nWidth) {
  CTurn turn(*this);
  if (m_eStatus == STATUS_CLOSED) return;
  const size_t nDrawnWidth = m_eStatus == STATUS_NONE ? 0 : m_strDrawn.size();
  // Blanks over what a longer line before left, but never past the width.
  size_t nPad = nDrawnWidth > strText.size() ? nDrawnWidth - strText.size() : 0;
  // A 70-byte text after one of 78 gets 8 blanks, but only 5 when the width is 75.
  if (strText.size() + nPad > nWidth) nPad = nWidth > strText.size() ? nWidth - strText.size() : 0;
  std::fprintf(m_pOut, "\r%s%*s", strText.c_str(), static_cast<int>(nPad), "");
  std::fflush(m_pOut);
  m_strDrawn = strText;
  m_nWidth = nWidth;
  m_eStatus = STATUS_LIVE;
}

void CConsoleLines::SettleStatusLine() {
  CTurn turn(*this);
  if (m_eStatus == STATUS_LIVE) m_eStatus = STATUS_SETTLED;
}

void CConsoleLines::ReleaseStatusLine() {
  CTurn turn(*this);
  if (m_eStatus != STATUS_CLOSED) m_eStatus = STATUS_NONE;
}

void CConsoleLines::SetLineGuard(CLineGuard* pGuard) {
  CTurn turn(*this);
  m_pGuard = pGuard;
}

void CConsoleLines::WriteLine(const char* pszLine, ELinePriority ePriority) {
  CTurn turn(*this);
  if (m_pGuard != nullptr) m_pGuard->Clear();
  // The status line was flushed when drawn; what ends or clears it goes to
  // standard error, on the same terminal, in order with the line.
  const bool bAcross = m_bShared && (m_eStatus == STATUS_LIVE || m_eStatus == STATUS_SETTLED);
  if (bAcross && m_eStatus == STATUS_LIVE)
    std::fprintf(m_pErr, "\r%*s\r", static_cast<int>(m_strDrawn.size()), "");
  else if (bAcross)
    std::fputc('\n', m_pErr);
  WritePersonLine(m_pErr, pszLine, ePriority);
  if (bAcross && m_eStatus == STATUS_LIVE) {
    std::fprintf(m_pOut, "\r%s", m_strDrawn.c_str());
    std::fflush(m_pOut);
  } else if (bAcross) {
    m_eStatus = STATUS_NONE;
  }
  if (m_pGuard != nullptr) m_pGuard->Restore();
}

void CConsoleLines::WriteClosingLine(const char* pszLine) {
  // Only standard error is written: standard output may be blocked, its
  // stream locked by the thread that writes it.
  CTurn turn(*this, CLOSING_LINE_WAIT);
  // Without the turn the state is another thread's and stays untouched; the line is still written.
  if (turn.Held()) m_eStatus = STATUS_CLOSED;
  std::fprintf(m_pErr, "\n%s\n", pszLine);
  std::fflush(m_pErr);
}

namespace {

void WriteFormattedLine(ELinePriority ePriority, const char* pszFormat, va_list args) {
  char szLine[ERROR_LINE_MAX + 1];
  std::vsnprintf(szLine, sizeof szLine, pszFormat, args);
  CConsoleLines::Standard().WriteLine(szLine, ePriority);
}

}  // namespace

void WriteErrorLine(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteFormattedLine(LINE_NOTICE, pszFormat, args);
  va_end(args);
}

void WriteFailureLine(const char* pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  WriteFormattedLine(LINE_FAILURE, pszFormat, args);
  va_end(args);
}

void WriteClosingErrorLine(const char* pszFormat, ...) {
  char szLine[ERROR_LINE_MAX + 1];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(szLine, sizeof szLine, pszFormat, args);
  va_end(args);
  CConsoleLines::Standard().WriteClosingLine(szLine);
}
