#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/Timeouts.h"

// Bytes, sizes and codes of the four frames that the host and a terminal exchange.
constexpr uint8_t FRAME_ESC = 0x1B;
constexpr uint8_t FRAME_STX = 0x02;

constexpr uint32_t HEADER_FRAME_SIZE = 13;
constexpr uint32_t HEADER_REPLY_SIZE = 8;
constexpr uint32_t HEADER_REPLY_SIZE_CODE9 = 9;
constexpr uint32_t BLOCK_ACK_SIZE = 6;
constexpr uint32_t BLOCK_PAYLOAD_MAX = 1024;
constexpr uint32_t DATA_BLOCK_OVERHEAD = 8;  // STX, index, STX, checksum
constexpr uint32_t DATA_BLOCK_MAX = BLOCK_PAYLOAD_MAX + DATA_BLOCK_OVERHEAD;

constexpr int CMD_REQUEST = 4;
constexpr int CMD_FIRMWARE = 12;
constexpr uint8_t REQ_TIME_STAMP = 8;
constexpr uint32_t TIME_STAMP_RECORD_SIZE = 17;

constexpr int REPLY_KIND_DATA = 4;     // reply data is kept
constexpr int REPLY_KIND_DISCARD = 8;  // reply data is checked but not kept

// Sum of the bytes, each 0..255, in 16 bits that wrap.
uint16_t Sum16(const uint8_t* pBytes, size_t nCount);

inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint16_t LoadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
