#include "app/screen/ProgressLine.h"

#include <cstdio>
#include <cstring>

#include "platform/Console.h"
#include "platform/ConsoleLines.h"
#include "protocol/Frames.h"

namespace {

constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(100);
// A terminal that tells no width is taken for the classic 80 columns.
constexpr int COLUMNS_UNKNOWN = 80;
// The file name is shortened no further than this before fields are dropped.
constexpr size_t NAME_SHORTEST = 12;
constexpr char ELLIPSIS[] = "...";
constexpr size_t ELLIPSIS_SIZE = sizeof(ELLIPSIS) - 1;

std::string Size(uint32_t nBytes) {
  char sz[32];
  if (nBytes < 1024 * 1024)
    std::snprintf(sz, sizeof sz, "%.1f KiB", nBytes / 1024.0);
  else
    std::snprintf(sz, sizeof sz, "%.2f MiB", nBytes / (1024.0 * 1024.0));
  return sz;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The name as one line: control characters would move the cursor.
std::string Printable(const std::string& strName) {
  std::string str = strName;
  for (char& c : str)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return str;
}

// The last nWidth bytes of the name behind an ellipsis, never starting inside
// a UTF-8 character. A UTF-8 character takes no more columns than bytes.
std::string ShortenedFromLeft(const std::string& strName, size_t nWidth) {
  if (strName.size() <= nWidth) return strName;
  if (nWidth <= ELLIPSIS_SIZE) return std::string(ELLIPSIS, nWidth);
  size_t nFrom = strName.size() - (nWidth - ELLIPSIS_SIZE);
  while (nFrom < strName.size() && IsContinuationByte(strName[nFrom])) ++nFrom;
  return ELLIPSIS + strName.substr(nFrom);
}

// The first nWidth bytes, never ending inside a UTF-8 character.
std::string CutAt(const std::string& str, size_t nWidth) {
  if (str.size() <= nWidth) return str;
  size_t nEnd = nWidth;
  while (nEnd > 0 && IsContinuationByte(str[nEnd])) --nEnd;
  return str.substr(0, nEnd);
}

}  // namespace

CProgressLine::CProgressLine(std::string strFirmwareName)
    : CProgressLine(std::move(strFirmwareName), CConsoleLines::Standard()) {}

CProgressLine::CProgressLine(std::string strFirmwareName, CConsoleLines& console)
    : m_console(console), m_strFirmwareName(std::move(strFirmwareName)) {}

std::string CProgressLine::Format(const CMoment& moment, size_t nWidth) {
  const unsigned nPercent =
      moment.nTotal == 0 ? 100u : static_cast<unsigned>(uint64_t{moment.nDone} * 100 / moment.nTotal);
  const double dRate = moment.dSeconds > 0 ? moment.nDone / moment.dSeconds : 0;
  char szLeft[32] = "--:-- left";
  if (dRate > 0) {
    const auto nLeft = static_cast<unsigned long>((moment.nTotal - moment.nDone) / dRate + 0.5);
    std::snprintf(szLeft, sizeof szLeft, "%lu:%02lu left", nLeft / 60, nLeft % 60);
  }
  char szPercent[8], szRate[32], szResends[32];
  std::snprintf(szPercent, sizeof szPercent, "%3u%%", nPercent);
  std::snprintf(szRate, sizeof szRate, "%.1f KiB/s", dRate / 1024);
  std::snprintf(szResends, sizeof szResends, "%u resends", moment.nResends);

  // The fields after the percentage, the first to go first.
  enum { FIELD_RATE, FIELD_BYTES, FIELD_RESENDS, FIELD_LEFT, FIELD_NOTE, FIELD_COUNT };
  std::string astrFields[FIELD_COUNT] = {szRate, Size(moment.nDone) + " of " + Size(moment.nTotal), szResends, szLeft,
                                         moment.strNote};
  // A silent terminal's rate only falls and its time left only grows: neither says anything.
  if (moment.nSilentSeconds >= 0) {
    astrFields[FIELD_RATE].clear();
    astrFields[FIELD_LEFT] = "not answering for " + std::to_string(moment.nSilentSeconds) + " s";
  }
  const size_t anOrder[FIELD_COUNT] = {FIELD_BYTES, FIELD_RATE, FIELD_LEFT, FIELD_RESENDS, FIELD_NOTE};
  const std::string strName = Printable(moment.strName);

  // The line with the fields from nFirstKept on and the name in nNameWidth bytes.
  auto compose = [&](size_t nFirstKept, size_t nNameWidth) {
    std::string str = moment.strLabel;
    // Appended piece by piece: g++ 12 at -O3 takes a concatenation here for an
    // overlapping copy, and -Werror would stop the Release build.
    if (!strName.empty() && nNameWidth > 0) str.append(" ").append(ShortenedFromLeft(strName, nNameWidth));
    str.append(" ").append(szPercent);
    for (size_t nField : anOrder)
      if (nField >= nFirstKept && !astrFields[nField].empty()) str.append("  ").append(astrFields[nField]);
    return str;
  };
  if (nWidth == 0) return compose(0, strName.size());
  for (size_t nFirstKept = 0; nFirstKept <= FIELD_COUNT; ++nFirstKept) {
    const std::string strFull = compose(nFirstKept, strName.size());
    if (strFull.size() <= nWidth) return strFull;
    // The name takes what the rest leaves, down to its shortest.
    const size_t nRest = strFull.size() - strName.size();
    if (!strName.empty() && nWidth > nRest && nWidth - nRest >= NAME_SHORTEST)
      return compose(nFirstKept, nWidth - nRest);
  }
  // Only the label, the name and the percentage are left: the name takes what
  // there is; narrower still, the percentage alone.
  const std::string strBare = compose(FIELD_COUNT, 0);
  if (strBare.size() > nWidth) return CutAt(szPercent + std::strspn(szPercent, " "), nWidth);
  const size_t nRoom = nWidth - strBare.size();
  return compose(FIELD_COUNT, nRoom > ELLIPSIS_SIZE + 1 ? nRoom - 1 : 0);
}

size_t CProgressLine::WidthFor(int nColumns) {
  if (nColumns <= 0) return COLUMNS_UNKNOWN - 1;
  return nColumns > 1 ? static_cast<size_t>(nColumns - 1) : 1;
}

void CProgressLine::OnTransferStart(int nCode, uint32_t nLength) {
  m_moment = CMoment{};
  m_moment.strLabel = nCode == CMD_FIRMWARE ? "Sending" : "Time stamp";
  if (nCode == CMD_FIRMWARE) m_moment.strName = m_strFirmwareName;
  m_moment.nTotal = nLength;
  m_tStart = CClock::now();
  Draw(true);
}

void CProgressLine::OnBlockWritten(bool bResend) {
  if (!bResend) return;
  ++m_moment.nResends;
  Draw(false);
}

void CProgressLine::OnBlockAccepted(uint32_t nDone) {
  m_moment.nDone = nDone;
  const bool bHadNote = !m_moment.strNote.empty();
  m_moment.strNote.clear();
  Draw(bHadNote || nDone == m_moment.nTotal);
}

void CProgressLine::OnAnswerMissed(int nFailures, int nFailuresMax) {
  char szNote[64];
  if (nFailures < nFailuresMax)
    std::snprintf(szNote, sizeof szNote, "no answer, try %d of %d", nFailures + 1, nFailuresMax);
  else
    std::snprintf(szNote, sizeof szNote, "no answer");
  m_moment.strNote = szNote;
  Draw(true);
}

void CProgressLine::Draw(bool bForce) {
  const CClock::time_point tNow = CClock::now();
  if (!bForce && m_bDrawn && tNow - m_tLastDraw < REDRAW_INTERVAL) return;
  m_tLastDraw = tNow;
  m_bDrawn = true;
  m_moment.dSeconds = std::chrono::duration<double>(tNow - m_tStart).count();
  const size_t nWidth = WidthFor(StandardOutputColumns());
  m_console.DrawStatusLine(Format(m_moment, nWidth), nWidth);
}
