/*
 * Shows a transfer in one board row, with the text that CProgressLine formats. The row lives as
 * long as the object, and an accepted block or a resend rewrites it at once, with no redraw
 * interval here.
 */
#include "app/RowProgress.h"

#include "app/ProgressLine.h"
#include "app/TerminalBoard.h"
#include "protocol/Frames.h"

// The row's first text is built from m_strName, so the name must be initialised before m_nRow.
CRowProgress::CRowProgress(CTerminalBoard& board, std::string strName)
    : m_board(board), m_strName(std::move(strName)), m_nRow(board.AddRow(m_strName + ": opening")) {}

CRowProgress::~CRowProgress() { m_board.RemoveRow(m_nRow); }

void CRowProgress::OnTransferStart(int nCode, uint32_t nLength) {
  m_strWhat = m_strName + (nCode == CMD_FIRMWARE ? ": firmware" : ": time stamp");
  m_nTotal = nLength;
  m_nDone = 0;
  m_nResends = 0;
  m_tStart = CClock::now();
  Show();
}

void CRowProgress::OnBlockWritten(bool bResend) {
  if (!bResend) return;
  ++m_nResends;
  Show();
}

void CRowProgress::OnBlockAccepted(uint32_t nDone) {
  m_nDone = nDone;
  Show();
}

void CRowProgress::Show() {
  const double dSeconds = std::chrono::duration<double>(CClock::now() - m_tStart).count();
  m_board.SetRow(m_nRow, CProgressLine::Format(m_strWhat, m_nDone, m_nTotal, dSeconds, m_nResends));
}
