#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/TransferObserver.h"

class CConsoleLines;

// The transfer as one line on a terminal, redrawn at most ten times a second:
// what is being sent, percentage, bytes of total, rate, time left, resends,
// and while the terminal does not answer, which try is under way. The line
// fits the terminal's width, taken at each draw. It is drawn through the
// console (platform/ConsoleLines.h), so that lines on standard error keep
// clear of it; like the dots, it leaves the cursor on its line.
class CProgressLine : public CTransferObserver {
 public:
  explicit CProgressLine(std::string strFirmwareName);
  CProgressLine(std::string strFirmwareName, CConsoleLines& console);

  void OnTransferStart(int nCode, uint32_t nLength) override;
  void OnBlockWritten(bool bResend) override;
  void OnBlockAccepted(uint32_t nDone) override;
  void OnAnswerMissed(int nFailures, int nFailuresMax) override;

  // A moment of the transfer, as the line shows it.
  struct CMoment {
    std::string strLabel;  // "Sending" or "Time stamp"
    std::string strName;   // the file, or empty
    uint32_t nDone = 0;
    uint32_t nTotal = 0;
    double dSeconds = 0;
    uint32_t nResends = 0;
    std::string strNote;  // "no answer, try 2 of 5", or empty
    // The seconds without a block accepted, for a terminal gone silent; shown
    // ("not answering for N s") instead of the rate and the time left. -1: it answers.
    int nSilentSeconds = -1;
  };
  // The line for a moment within nWidth columns (0: no limit): the file name
  // is shortened from the left, then the least useful fields go (rate, bytes,
  // resends, time left or silence, the note), and what is still too long is cut.
  static std::string Format(const CMoment& moment, size_t nWidth);
  // The columns the line may take on a terminal of nColumns (0: unknown): one
  // less, so that the cursor never reaches the last column, where some
  // terminals wrap at once.
  static size_t WidthFor(int nColumns);

 private:
  void Draw(bool bForce);

  using CClock = std::chrono::steady_clock;
  CConsoleLines& m_console;
  std::string m_strFirmwareName;
  CMoment m_moment;
  CClock::time_point m_tStart;
  CClock::time_point m_tLastDraw;
  bool m_bDrawn = false;
};
