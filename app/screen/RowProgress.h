#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/screen/ProgressLine.h"
#include "protocol/TransferObserver.h"

class CTerminalBoard;

// One terminal's transfer as its row on the board: the terminal's name, then
// the progress line's fields.
class CRowProgress : public CTransferObserver {
 public:
  CRowProgress(CTerminalBoard& board, std::string strName);
  ~CRowProgress() override;
  CRowProgress(const CRowProgress&) = delete;
  CRowProgress& operator=(const CRowProgress&) = delete;

  void OnTransferStart(int nCode, uint32_t nLength) override;
  void OnBlockWritten(bool bResend) override;
  void OnBlockAccepted(uint32_t nDone) override;
  void OnAnswerMissed(int nFailures, int nFailuresMax) override;

 private:
  void Show();

  using CClock = std::chrono::steady_clock;
  CTerminalBoard& m_board;
  const std::string m_strName;
  const int m_nRow;
  CProgressLine::CMoment m_moment;
  CClock::time_point m_tStart;
};
