/*
 * Hashes a file piece by piece, so memory use does not grow with its size. The results are stored
 * only once the whole file is read and the digest finished.
 */
#include "app/FileDigest.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/RegularFile.h"
#include "platform/Sha256.h"

namespace {
constexpr size_t DIGEST_CHUNK_SIZE = 64 * 1024;
}

bool DigestFile(const std::string& strPath, CUpgradeFile& file) {
  file.m_nSize = 0;
  file.m_strSha256.clear();
  CRegularFile input;
  if (!input.Open(strPath.c_str())) return false;
  CSha256 hasher;
  std::vector<uint8_t> chunk(DIGEST_CHUNK_SIZE);
  for (uint64_t nLeft = input.Size(); nLeft > 0;) {
    // The last piece may be shorter: 150000 bytes are read as 65536, 65536 and 18928.
    const size_t nPiece = nLeft < chunk.size() ? static_cast<size_t>(nLeft) : chunk.size();
    if (!input.Read(chunk.data(), nPiece)) return false;
    hasher.Update(chunk.data(), nPiece);
    nLeft -= nPiece;
  }
  std::string strDigest = hasher.FinishHex();
  if (strDigest.empty()) return false;
  file.m_nSize = input.Size();
  file.m_strSha256 = std::move(strDigest);
  return true;
}
