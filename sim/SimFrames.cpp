/*
 * Builds the frames the simulated terminal sends and the answers it expects from the host, and
 * renders bytes as hexadecimal text. The shorter frames start as a literal list that AppendSum
 * closes with a checksum, while SimDataBlock fills a buffer sized beforehand. The SimHost
 * functions reuse the terminal's own builders, so a layout change there alters both directions.
 */
#include "sim/SimFrames.h"

#include <cstdio>
#include <cstring>

#include "protocol/Frames.h"

namespace {
constexpr size_t SIM_HEX_MAX_BYTES = 24;

// Sums what ab holds so far, markers included, and adds the result low byte first, so it must be
// the last step.
void AppendSum(std::vector<uint8_t>& ab) {
  const uint16_t nSum = Sum16(ab.data(), ab.size());
  ab.push_back(static_cast<uint8_t>(nSum));
  ab.push_back(static_cast<uint8_t>(nSum >> 8));
}
}  // namespace

std::vector<uint8_t> SimHeaderReply(uint8_t nStatus, uint8_t nResult) {
  std::vector<uint8_t> ab = {FRAME_ESC, FRAME_STX, nStatus, nResult, FRAME_STX, FRAME_ESC};
  AppendSum(ab);
  return ab;
}

std::vector<uint8_t> SimBlockAck(uint8_t nCode, uint8_t nStatus) {
  std::vector<uint8_t> ab = {FRAME_STX, nCode, nStatus, FRAME_STX};
  AppendSum(ab);
  return ab;
}

std::vector<uint8_t> SimHeaderFrame(uint8_t nKind, uint32_t nLength) {
  std::vector<uint8_t> ab = {FRAME_ESC, FRAME_STX, 1, 0, nKind, 0, 0, 0, 0, FRAME_STX, FRAME_ESC};
  StoreLe32(&ab[5], nLength);
  AppendSum(ab);
  return ab;
}

// With 3 payload bytes: marker at 0, index at 1 to 4, payload at 5 to 7, marker at 8, the sum of
// those 9 bytes at 9 and 10.
std::vector<uint8_t> SimDataBlock(uint32_t nIndex, const uint8_t* pPayload, size_t nCount) {
  std::vector<uint8_t> ab(nCount + DATA_BLOCK_OVERHEAD);
  ab[0] = FRAME_STX;
  StoreLe32(&ab[1], nIndex);
  if (nCount > 0) std::memcpy(&ab[5], pPayload, nCount);
  ab[5 + nCount] = FRAME_STX;
  StoreLe16(&ab[6 + nCount], Sum16(ab.data(), nCount + 6));
  return ab;
}

std::vector<uint8_t> SimHostHeaderReply(int nKind) {
  // The host answers "good" with 0, which it turns into 1 for a reply of kind 1.
  return SimHeaderReply(static_cast<uint8_t>(nKind), nKind == 1 ? 1 : 0);
}

std::vector<uint8_t> SimHostBlockAck(int nKind, int nValue) {
  return SimBlockAck(static_cast<uint8_t>(nKind), static_cast<uint8_t>(nValue));
}

std::string SimHex(const uint8_t* pBytes, size_t nCount) {
  std::string str;
  char sz[4];
  for (size_t i = 0; i < nCount; ++i) {
    // 30 bytes print as the first 24, "(2 more)" and the last 4; 28 bytes print whole, since
    // nothing would be left out.
    if (i == SIM_HEX_MAX_BYTES && nCount > SIM_HEX_MAX_BYTES + 4) {
      // Show the trailer, where the markers and the checksum live.
      str += " ...(" + std::to_string(nCount - SIM_HEX_MAX_BYTES - 4) + " more)";
      i = nCount - 4;
    }
    std::snprintf(sz, sizeof sz, "%02X", pBytes[i]);
    if (!str.empty()) str += ' ';
    str += sz;
  }
  return str;
}
