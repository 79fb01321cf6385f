/*
 * Condenses a session's result into one line for display and supplies the byte sum that goes with
 * the firmware data.
 */
#include "sim/SimSessionResult.h"

#include <cstdio>

namespace {
// Non-printable bytes of the received time stamp are shown as \xNN.
std::string Printable(const std::string& str) {
  std::string strOut;
  // Read as unsigned char, since a negative char would fail the range test and print as FFFFFF80
  // instead of 80.
  for (unsigned char c : str) {
    if (c >= 0x20 && c < 0x7F) {
      strOut += static_cast<char>(c);
    } else {
      char sz[8];
      std::snprintf(sz, sizeof sz, "\\x%02X", c);
      strOut += sz;
    }
  }
  return strOut;
}
}  // namespace

uint32_t SimByteSum32(const uint8_t* pBytes, size_t nCount) {
  uint32_t nSum = 0;
  for (size_t i = 0; i < nCount; ++i) nSum += pBytes[i];
  return nSum;
}

std::string CSimSessionResult::Summary() const {
  std::string str = "blocks " + std::to_string(m_nBlocksReceived) + ", resends " + std::to_string(m_nResends);
  str += ", time stamp " + (m_bTimeStamp ? Printable(m_strTimeStamp) : std::string("none"));
  if (m_bFirmwareHeader) {
    char sz[96];
    // Shows the bytes accepted against the length announced, so an unfinished transfer can be seen
    // from the two numbers.
    std::snprintf(sz, sizeof sz, ", firmware %zu of %u bytes, checksum 0x%08X", m_abFirmware.size(), m_nFirmwareLength,
                  m_nFirmwareSum);
    str += sz;
  } else {
    str += ", no firmware";
  }
  str += ", " + m_strEnd;
  // Added only when there are any, so a session without them ends with m_strEnd.
  if (!m_deviations.empty()) str += ", " + std::to_string(m_deviations.size()) + " HOST DEVIATION(S)";
  return str;
}
