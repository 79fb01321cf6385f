// SHA-256 from the system's library (OpenSSL on Linux, BCrypt on Windows):
// the standard's test vectors, whole and fed in pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Sha256.h"

namespace {

// Checks CSha256 and Sha256Hex against known digests. One table of messages is hashed whole and
// then through Update in pieces, and both ways must give the same hex text. The remaining tests
// feed one hasher empty pieces and reuse it after FinishHex.
struct CVector {
  const char* pszWhat;
  std::string strMessage;
  const char* pszDigest;
};

// Built once on first use and shared by the tests, so the million-character message is not made
// again for each.
const std::vector<CVector>& Vectors() {
  static const std::vector<CVector> s_vectors = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  return s_vectors;
}

TEST(Sha256, WholeBufferGivesTheStandardDigests) {
  for (const CVector& vector : Vectors()) {
    SCOPED_TRACE(vector.pszWhat);
    EXPECT_EQ(Sha256Hex(vector.strMessage.data(), vector.strMessage.size()), vector.pszDigest);
  }
}

TEST(Sha256, PiecesOfEverySizeGiveTheDigestOfTheWhole) {
  // Pieces that end inside, at and across the 64-byte blocks.
  for (const CVector& vector : Vectors()) {
    SCOPED_TRACE(vector.pszWhat);
    for (size_t nPiece : {1u, 3u, 63u, 64u, 65u, 1000u, 70001u}) {
      CSha256 hasher;
      // The empty message never enters this loop, so FinishHex is then checked without any Update
      // before it.
      for (size_t nAt = 0; nAt < vector.strMessage.size(); nAt += nPiece) {
        // The last piece may be short: a million bytes in pieces of 70001 make 14 full ones and a
        // rest of 19986.
        const size_t nCount = std::min(nPiece, vector.strMessage.size() - nAt);
        hasher.Update(vector.strMessage.data() + nAt, nCount);
      }
      EXPECT_EQ(hasher.FinishHex(), vector.pszDigest) << "pieces of " << nPiece;
    }
  }
}

TEST(Sha256, EmptyPiecesChangeNothing) {
  CSha256 hasher;
  // A null pointer must be accepted when the count is 0, both before the first byte and between
  // bytes.
  hasher.Update(nullptr, 0);
  hasher.Update("a", 1);
  hasher.Update(nullptr, 0);
  hasher.Update("bc", 2);
  EXPECT_EQ(hasher.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, HasherStartsAfreshAfterEachDigest) {
  CSha256 hasher;
  hasher.Update("abc", 3);
  EXPECT_EQ(hasher.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // No Update came in between, so this must be the digest of the empty message; leftover state
  // from abc would change it.
  EXPECT_EQ(hasher.FinishHex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  hasher.Update("abc", 3);
  EXPECT_EQ(hasher.FinishHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
