/*
 * Adds bytes modulo 65536, so 65535 plus 2 gives 1.
 */
#include "protocol/Frames.h"

uint16_t Sum16(const uint8_t* pBytes, size_t nCount) {
  uint16_t nSum = 0;
  for (size_t i = 0; i < nCount; ++i) nSum = static_cast<uint16_t>(nSum + pBytes[i]);
  return nSum;
}
