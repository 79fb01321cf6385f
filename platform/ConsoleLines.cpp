#include "platform/ConsoleLines.h"

#include <chrono>
#include <cstdarg>

#include "platform/Console.h"

namespace {

// How long the closing line waits for a thread that holds the console.
constexpr auto CLOSING_LINE_WAIT = std::chrono::milliseconds(500);

}  // namespace

CConsoleLines& CConsoleLines::Standard() {
  static CConsoleLines s_console(stdout, stderr, StandardErrorSharesOutputTerminal());
  return s_console;
}

void CConsoleLines::DrawStatusLine(const std::string& strText, size_t nWidth) {
  std::lock_guard<std::timed_mutex> lock(m_mutex);
  if (m_eStatus == STATUS_CLOSED) return;
  const size_t nDrawnWidth = m_eStatus == STATUS_NONE ? 0 : m_strDrawn.size();
  // Blanks over what a longer line before left, but never past the width.
  size_t nPad = nDrawnWidth > strText.size() ? nDrawnWidth - strText.size() : 0;
  if (strText.size() + nPad > nWidth) nPad = nWidth > strText.size() ? nWidth - strText.size() : 0;
  std::fprintf(m_pOut, "\r%s%*s", strText.c_str(), static_cast<int>(nPad), "");
  std::fflush(m_pOut);
  m_strDrawn = strText;
  m_nWidth = nWidth;
  m_eStatus = STATUS_LIVE;
}

void CConsoleLines::SettleStatusLine() {
  std::lock_guard<std::timed_mutex> lock(m_mutex);
  if (m_eStatus == STATUS_LIVE) m_eStatus = STATUS_SETTLED;
}

void CConsoleLines::ReleaseStatusLine() {
  std::lock_guard<std::timed_mutex> lock(m_mutex);
  if (m_eStatus != STATUS_CLOSED) m_eStatus = STATUS_NONE;
}

void CConsoleLines::WriteLine(const char* pszLine) {
  std::lock_guard<std::timed_mutex> lock(m_mutex);
  // The status line was flushed when drawn; what ends or clears it goes to
  // standard error, on the same terminal, in order with the line.
  const bool bAcross = m_bShared && (m_eStatus == STATUS_LIVE || m_eStatus == STATUS_SETTLED);
  if (bAcross && m_eStatus == STATUS_LIVE)
    std::fprintf(m_pErr, "\r%*s\r", static_cast<int>(m_strDrawn.size()), "");
  else if (bAcross)
    std::fputc('\n', m_pErr);
  std::fprintf(m_pErr, "%s\n", pszLine);
  std::fflush(m_pErr);
  if (!bAcross) return;
  if (m_eStatus == STATUS_LIVE) {
    std::fprintf(m_pOut, "\r%s", m_strDrawn.c_str());
    std::fflush(m_pOut);
  } else {
    m_eStatus = STATUS_NONE;
  }
}

void CConsoleLines::WriteClosingLine(const char* pszLine) {
  // Only standard error is written: standard output may be blocked, its
  // stream locked by the thread that writes it.
  std::unique_lock<std::timed_mutex> lock(m_mutex, CLOSING_LINE_WAIT);
  if (lock.owns_lock()) m_eStatus = STATUS_CLOSED;
  std::fprintf(m_pErr, "\n%s\n", pszLine);
  std::fflush(m_pErr);
}

void WriteErrorLine(const char* pszFormat, ...) {
  char szLine[ERROR_LINE_MAX + 1];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(szLine, sizeof szLine, pszFormat, args);
  va_end(args);
  CConsoleLines::Standard().WriteLine(szLine);
}

void WriteClosingErrorLine(const char* pszFormat, ...) {
  char szLine[ERROR_LINE_MAX + 1];
  va_list args;
  va_start(args, pszFormat);
  std::vsnprintf(szLine, sizeof szLine, pszFormat, args);
  va_end(args);
  CConsoleLines::Standard().WriteClosingLine(szLine);
}
