/*
 * Puts the protocol's frames together as plain bytes, each closed by a 16-bit checksum that
 * WithSum appends. Both directions share the same layouts, so the host's builders call the
 * terminal's or the common HeaderFrame.
 */
#include "support/FrameBuilders.h"

#include "protocol/Frames.h"

namespace {
// The sum is taken before either of its bytes is added, so it does not cover itself. The low byte
// goes first: 0x1234 is appended as 0x34, 0x12.
std::vector<uint8_t> WithSum(std::vector<uint8_t> frame) {
  uint16_t nSum = Sum16(frame.data(), frame.size());
  frame.push_back(static_cast<uint8_t>(nSum));
  frame.push_back(static_cast<uint8_t>(nSum >> 8));
  return frame;
}
// 13 bytes with the sum. The length goes lowest byte first, so 258 becomes 2, 1, 0, 0.
std::vector<uint8_t> HeaderFrame(int nStatus, int nCode, uint32_t nLength) {
  return WithSum({FRAME_ESC, FRAME_STX, static_cast<uint8_t>(nStatus), 0, static_cast<uint8_t>(nCode),
                  static_cast<uint8_t>(nLength), static_cast<uint8_t>(nLength >> 8),
                  static_cast<uint8_t>(nLength >> 16), static_cast<uint8_t>(nLength >> 24), FRAME_STX, FRAME_ESC});
}
}  // namespace

std::vector<uint8_t> TerminalHeaderReply(int nStatus, int nResult) {
  return WithSum({FRAME_ESC, FRAME_STX, static_cast<uint8_t>(nStatus), static_cast<uint8_t>(nResult), FRAME_STX,
                  FRAME_ESC});
}

std::vector<uint8_t> TerminalBlockAck(int nCode, int nStatus) {
  return WithSum({FRAME_STX, static_cast<uint8_t>(nCode), static_cast<uint8_t>(nStatus), FRAME_STX});
}

std::vector<uint8_t> TerminalHeaderFrame(int nStatus, int nKind, uint32_t nLength) {
  return HeaderFrame(nStatus, nKind, nLength);
}

// The payload goes in unchanged, with no escaping of bytes that equal FRAME_STX. A frame is
// nLength + 8 bytes long, so an empty payload gives 8.
std::vector<uint8_t> DataBlockFrame(uint32_t nIndex, const uint8_t* pPayload, size_t nLength) {
  std::vector<uint8_t> frame = {FRAME_STX, static_cast<uint8_t>(nIndex), static_cast<uint8_t>(nIndex >> 8),
                                static_cast<uint8_t>(nIndex >> 16), static_cast<uint8_t>(nIndex >> 24)};
  frame.insert(frame.end(), pPayload, pPayload + nLength);
  frame.push_back(FRAME_STX);
  return WithSum(frame);
}

// The host's header has a fixed 1 where the terminal's carries its status.
std::vector<uint8_t> HostHeaderFrame(int nCode, uint32_t nLength) { return HeaderFrame(1, nCode, nLength); }

std::vector<uint8_t> HostHeaderReply(int nKind, int nAnswer) { return TerminalHeaderReply(nKind, nAnswer); }

std::vector<uint8_t> HostBlockAck(int nKind, int nStatus) { return TerminalBlockAck(nKind, nStatus); }
