#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The frames as the terminal writes them, and the host's answers exactly as
// the host must write them, so that the terminal can compare byte for byte.
std::vector<uint8_t> SimHeaderReply(uint8_t nStatus, uint8_t nResult);
std::vector<uint8_t> SimBlockAck(uint8_t nCode, uint8_t nStatus);
std::vector<uint8_t> SimHeaderFrame(uint8_t nKind, uint32_t nLength);
std::vector<uint8_t> SimDataBlock(uint32_t nIndex, const uint8_t* pPayload, size_t nCount);

// The host's HeaderReply that accepts a reply transfer of this kind.
std::vector<uint8_t> SimHostHeaderReply(int nKind);
// The host's BlockAck in a reply transfer of this kind: value 0 accepted, 1 failed.
std::vector<uint8_t> SimHostBlockAck(int nKind, int nValue);

// Bytes as hexadecimal pairs separated by blanks; long runs are cut short.
std::string SimHex(const uint8_t* pBytes, size_t nCount);
inline std::string SimHex(const std::vector<uint8_t>& ab) { return SimHex(ab.data(), ab.size()); }
