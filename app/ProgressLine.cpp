/*
 * Turns transfer events into one console line that is rewritten in place. A start event resets the
 * counters and draws at once; resends and accepted blocks update them and ask for a redraw, which
 * Draw drops when it comes too soon after the last one.
 */
#include "app/ProgressLine.h"

#include <cstdio>

#include "protocol/Frames.h"

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);

std::string Size(uint32_t nBytes) {
  char sz[32];
  if (nBytes < 1024 * 1024)
    std::snprintf(sz, sizeof sz, "%.1f KiB", nBytes / 1024.0);
  else
    std::snprintf(sz, sizeof sz, "%.2f MiB", nBytes / (1024.0 * 1024.0));
  return sz;
}

}  // namespace

std::string CProgressLine::Format(const std::string& strWhat, uint32_t nDone, uint32_t nTotal, double dSeconds,
                                  uint32_t nResends) {
  // Widened to 64 bits first, since nDone * 100 overflows 32 bits from about 43 million bytes. An
  // empty transfer shows as 100%.
  const unsigned nPercent = nTotal == 0 ? 100u : static_cast<unsigned>(uint64_t{nDone} * 100 / nTotal);
  const double dRate = dSeconds > 0 ? nDone / dSeconds : 0;
  char szLeft[32] = "--:--";
  if (dRate > 0) {
    // The added half second makes the cast round: 90.6 s becomes 91 and prints as 1:31.
    const auto nLeft = static_cast<unsigned long>((nTotal - nDone) / dRate + 0.5);
    std::snprintf(szLeft, sizeof szLeft, "%lu:%02lu", nLeft / 60, nLeft % 60);
  }
  char sz[256];
  std::snprintf(sz, sizeof sz, "%s %3u%%  %s of %s  %.1f KiB/s  %s left  %u resends", strWhat.c_str(), nPercent,
                Size(nDone).c_str(), Size(nTotal).c_str(), dRate / 1024, szLeft, nResends);
  return sz;
}

void CProgressLine::OnTransferStart(int nCode, uint32_t nLength) {
  m_strWhat = nCode == CMD_FIRMWARE ? "Sending " + m_strFirmwareName : std::string("Time stamp");
  m_nTotal = nLength;
  m_nDone = 0;
  m_nResends = 0;
  m_tStart = CClock::now();
  Draw(true);
}

void CProgressLine::OnBlockWritten(bool bResend) {
  if (!bResend) return;
  ++m_nResends;
  Draw(false);
}

void CProgressLine::OnBlockAccepted(uint32_t nDone) {
  m_nDone = nDone;
  // The last block is drawn whatever the interval, so that the line ends on the full count.
  Draw(nDone == m_nTotal);
}

void CProgressLine::Draw(bool bForce) {
  const CClock::time_point tNow = CClock::now();
  if (!bForce && m_bDrawn && tNow - m_tLastDraw < REDRAW_INTERVAL) return;
  m_tLastDraw = tNow;
  m_bDrawn = true;
  const double dSeconds = std::chrono::duration<double>(tNow - m_tStart).count();
  const std::string strLine = Format(m_strWhat, m_nDone, m_nTotal, dSeconds, m_nResends);
  // Blanks over what a longer line before left behind.
  const size_t nPad = m_nLastWidth > strLine.size() ? m_nLastWidth - strLine.size() : 0;
  // An empty string printed to width nPad gives exactly that many blanks: 80 characters before and
  // 76 now give 4.
  std::printf("\r%s%*s", strLine.c_str(), static_cast<int>(nPad), "");
  std::fflush(stdout);
  m_nLastWidth = strLine.size();
}
