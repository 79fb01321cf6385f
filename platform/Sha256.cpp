/*
 * Hashes one whole buffer in a single pass through a temporary CSha256.
 */
#include "platform/Sha256.h"

std::string Sha256Hex(const void* pData, size_t nCount) {
  CSha256 hasher;
  hasher.Update(pData, nCount);
  return hasher.FinishHex();
}
