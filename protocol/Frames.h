#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/LittleEndian.h"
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
