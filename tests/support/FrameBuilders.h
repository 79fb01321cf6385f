#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The four frames, byte for byte, for tests to script a terminal and to check
// what the host writes.

// Frames as a terminal writes them.
std::vector<uint8_t> TerminalHeaderReply(int nStatus, int nResult);
std::vector<uint8_t> TerminalBlockAck(int nCode, int nStatus);
std::vector<uint8_t> TerminalHeaderFrame(int nStatus, int nKind, uint32_t nLength);
std::vector<uint8_t> DataBlockFrame(uint32_t nIndex, const uint8_t* pPayload, size_t nLength);
// Frames as the host must write them.
std::vector<uint8_t> HostHeaderFrame(int nCode, uint32_t nLength);
std::vector<uint8_t> HostHeaderReply(int nKind, int nAnswer);
std::vector<uint8_t> HostBlockAck(int nKind, int nStatus);
