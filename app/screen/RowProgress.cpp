/*
 * Turns one transfer's events into a row on a shared board: the callbacks update m_moment, and
 * Show formats it over the row held from construction to destruction.
 */
#include "app/screen/RowProgress.h"

#include "app/screen/ProgressLine.h"
#include "app/screen/TerminalBoard.h"
#include "platform/Console.h"
#include "protocol/Frames.h"

// The row's text reads m_strName because strName is moved from, so m_strName must be declared
// before m_nRow.
CRowProgress::CRowProgress(CTerminalBoard& board, std::string strName)
    : m_board(board), m_strName(std::move(strName)), m_nRow(board.AddRow(m_strName + ": opening")) {}

CRowProgress::~CRowProgress() { m_board.RemoveRow(m_nRow); }

void CRowProgress::OnTransferStart(int nCode, uint32_t nLength) {
  // Starting afresh keeps an earlier transfer's resends and note out of this one.
  m_moment = CProgressLine::CMoment{};
  m_moment.strLabel = m_strName;
  m_moment.strName = nCode == CMD_FIRMWARE ? "firmware" : "time stamp";
  m_moment.nTotal = nLength;
  m_tStart = CClock::now();
  Show();
}

void CRowProgress::OnBlockWritten(bool bResend) {
  if (!bResend) return;
  ++m_moment.nResends;
  Show();
}

void CRowProgress::OnBlockAccepted(uint32_t nDone) {
  m_moment.nDone = nDone;
  m_moment.strNote.clear();
  Show();
}

void CRowProgress::OnAnswerMissed(int nFailures, int nFailuresMax) {
  // With 1 failure of 5 this reads "no answer, try 2 of 5"; at 5 no further try is named.
  m_moment.strNote = nFailures < nFailuresMax ? "no answer, try " + std::to_string(nFailures + 1) + " of " +
                                                    std::to_string(nFailuresMax)
                                              : std::string("no answer");
  Show();
}

void CRowProgress::Show() {
  m_moment.dSeconds = std::chrono::duration<double>(CClock::now() - m_tStart).count();
  m_board.SetRow(m_nRow, CProgressLine::Format(m_moment, CProgressLine::WidthFor(StandardOutputColumns())));
}
