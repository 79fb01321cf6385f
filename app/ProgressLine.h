#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "protocol/TransferObserver.h"

// The transfer as one line on a terminal, redrawn at most ten times a second:
// what is being sent, percentage, bytes of total, rate, time left, resends.
// Like the dots, it leaves the cursor on its line; the outcome's line end ends it.
class CProgressLine : public CTransferObserver {
 public:
  explicit CProgressLine(std::string strFirmwareName) : m_strFirmwareName(std::move(strFirmwareName)) {}

  void OnTransferStart(int nCode, uint32_t nLength) override;
  void OnBlockWritten(bool bResend) override;
  void OnBlockAccepted(uint32_t nDone) override;

  // The line for a moment of the transfer; public so that it can be checked alone.
  static std::string Format(const std::string& strWhat, uint32_t nDone, uint32_t nTotal, double dSeconds,
                            uint32_t nResends);

 private:
  void Draw(bool bForce);

  using CClock = std::chrono::steady_clock;
  std::string m_strFirmwareName;
  std::string m_strWhat;
  uint32_t m_nTotal = 0;
  uint32_t m_nDone = 0;
  uint32_t m_nResends = 0;
  size_t m_nLastWidth = 0;
  CClock::time_point m_tStart;
  CClock::time_point m_tLastDraw;
  bool m_bDrawn = false;
};
