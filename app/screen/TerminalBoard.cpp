/*
 * Keeps a block of rows at the bottom of the screen by wiping it, writing what belongs above it
 * and drawing it again. m_nDrawn holds the number of rows the last draw left there, so an erase
 * has to come before other output and before the next draw. Both steps run under m_mutex; for
 * lines written through the console they are split between Clear and Restore.
 */
#include "app/screen/TerminalBoard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/Console.h"

namespace {

constexpr auto ROW_REDRAW_INTERVAL = std::chrono::milliseconds(100);
constexpr int ASSUMED_COLUMNS = 80;

}  // namespace

CTerminalBoard::CTerminalBoard(bool bLive) : m_bLive(bLive) {
  if (m_bLive) CConsoleLines::Standard().SetLineGuard(this);
}

CTerminalBoard::~CTerminalBoard() {
  // Comes before m_mutex is taken, which keeps the order of console first, board second.
  if (m_bLive) CConsoleLines::Standard().SetLineGuard(nullptr);
  std::lock_guard lock(m_mutex);
  m_rows.clear();
  EraseLocked();
  std::fflush(stdout);
}

void CTerminalBoard::Clear() {
  // Stays locked on return: Restore must follow on the same thread, or the next call that needs
  // the lock waits forever.
  m_mutex.lock();
  EraseLocked();
  std::fflush(stdout);
}

void CTerminalBoard::Restore() {
  DrawLocked();
  m_mutex.unlock();
}

bool CTerminalBoard::WantsLiveRows() {
  const char* pszDots = std::getenv("BRIMLOAD_DOTS");
  if (pszDots != nullptr && std::strcmp(pszDots, "1") == 0) return false;
  return IsStandardOutputTerminal() && EnableCursorControl();
}

int CTerminalBoard::AddRow(const std::string& strText) {
  std::lock_guard lock(m_mutex);
  const int nRow = m_nNextRow++;
  if (!m_bLive) return nRow;
  m_rows[nRow] = strText;
  EraseLocked();
  DrawLocked();
  return nRow;
}

void CTerminalBoard::SetRow(int nRow, const std::string& strText) {
  std::lock_guard lock(m_mutex);
  auto it = m_rows.find(nRow);
  if (it == m_rows.end()) return;
  it->second = strText;
  // The new text is already stored, so a skipped draw only delays it until the next one.
  if (CClock::now() - m_tLastDraw < ROW_REDRAW_INTERVAL) return;
  EraseLocked();
  DrawLocked();
}

void CTerminalBoard::RemoveRow(int nRow) {
  std::lock_guard lock(m_mutex);
  if (m_rows.erase(nRow) == 0) return;
  EraseLocked();
  DrawLocked();
}

void CTerminalBoard::PrintOutput(const std::string& strText) {
  std::lock_guard lock(m_mutex);
  EraseLocked();
  std::fputs(strText.c_str(), stdout);
  DrawLocked();
  std::fflush(stdout);
}

// Takes no lock itself: Clear locks m_mutex on the way, and locking it twice on one thread would
// deadlock.
void CTerminalBoard::PrintError(const std::string& strLine) {
  // The console clears the rows around it (Clear, Restore).
  WriteErrorLine("%s", strLine.c_str());
}

void CTerminalBoard::EraseLocked() {
  // Terminals take a count of 0 as 1, so moving up with nothing drawn would wipe a line of text.
  if (m_nDrawn == 0) return;
  // Up to the first row, then everything below the cursor away.
  std::printf("\x1b[%zuA\r\x1b[J", m_nDrawn);
  m_nDrawn = 0;
}

void CTerminalBoard::DrawLocked() {
  if (!m_bLive) return;
  // At 120 columns rows are cut at 119 bytes; a width of 1 or less counts as 80 and cuts at 79.
  const int nColumns = StandardOutputColumns();
  // One column short, so that no row wraps (and the count of rows to go up stays right).
  const size_t nWidth = static_cast<size_t>((nColumns > 1 ? nColumns : ASSUMED_COLUMNS) - 1);
  for (const auto& [nRow, strText] : m_rows) {
    std::fwrite(strText.data(), 1, strText.size() < nWidth ? strText.size() : nWidth, stdout);
    std::fputc('\n', stdout);
  }
  m_nDrawn = m_rows.size();
  m_tLastDraw = CClock::now();
  std::fflush(stdout);
}
