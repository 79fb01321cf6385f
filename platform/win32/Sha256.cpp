/*
 * Computes SHA-256 piece by piece through the system's CNG provider and gives the digest in
 * lower-case hex. The constructor opens the algorithm and sizes the working memory once; Start
 * makes a hash in that memory, Update feeds it, and FinishHex reads the digest and starts anew, so
 * one object can serve several digests in turn. A failure is kept in m_bFailed: Update then does
 * nothing and FinishHex returns an empty string.
 */
#include "platform/Sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <vector>

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr ULONG SHA256_SIZE = 32;

bool Succeeded(NTSTATUS nStatus) { return nStatus >= 0; }
}  // namespace

struct CSha256::CState {
  BCRYPT_ALG_HANDLE m_hAlgorithm = nullptr;
  BCRYPT_HASH_HANDLE m_hHash = nullptr;
  std::vector<UCHAR> m_abHashObject;  // the hash's working memory, owned here
  bool m_bFailed = false;

  void Start() {
    // The old hash must go first, as the new one is built in the same memory.
    if (m_hHash != nullptr) BCryptDestroyHash(m_hHash);
    m_hHash = nullptr;
    m_bFailed = m_hAlgorithm == nullptr || m_abHashObject.empty() ||
                !Succeeded(BCryptCreateHash(m_hAlgorithm, &m_hHash, m_abHashObject.data(),
                                            static_cast<ULONG>(m_abHashObject.size()), nullptr, 0, 0));
  }
};

CSha256::CSha256() : m_pState(std::make_unique<CState>()) {
  CState& state = *m_pState;
  if (Succeeded(BCryptOpenAlgorithmProvider(&state.m_hAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    DWORD nObjectSize = 0;
    ULONG nReturned = 0;
    if (Succeeded(BCryptGetProperty(state.m_hAlgorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&nObjectSize),
                                    sizeof nObjectSize, &nReturned, 0)))
      state.m_abHashObject.resize(nObjectSize);
  } else {
    state.m_hAlgorithm = nullptr;
  }
  state.Start();
}

CSha256::~CSha256() {
  // Before the provider it came from is closed, and while its working memory still exists.
  if (m_pState->m_hHash != nullptr) BCryptDestroyHash(m_pState->m_hHash);
  if (m_pState->m_hAlgorithm != nullptr) BCryptCloseAlgorithmProvider(m_pState->m_hAlgorithm, 0);
}

void CSha256::Update(const void* pData, size_t nCount) {
  // BCryptHashData takes at most a ULONG at a time.
  const UCHAR* pBytes = static_cast<const UCHAR*>(pData);
  while (!m_pState->m_bFailed && nCount > 0) {
    // At most 1 GiB a piece: 2.5 GiB goes as 1, 1 and 0.5.
    const ULONG nPiece = nCount > 0x40000000u ? 0x40000000u : static_cast<ULONG>(nCount);
    if (!Succeeded(BCryptHashData(m_pState->m_hHash, const_cast<PUCHAR>(pBytes), nPiece, 0)))
      m_pState->m_bFailed = true;
    pBytes += nPiece;
    nCount -= nPiece;
  }
}

std::string CSha256::FinishHex() {
  UCHAR abDigest[SHA256_SIZE];
  std::string strHex;
  if (!m_pState->m_bFailed && Succeeded(BCryptFinishHash(m_pState->m_hHash, abDigest, SHA256_SIZE, 0))) {
    for (UCHAR b : abDigest) {
      // High half first: 0xA7 gives "a7", and the 32 bytes give 64 digits.
      strHex += HEX_DIGITS[b >> 4];
      strHex += HEX_DIGITS[b & 0x0F];
    }
  }
  // A finished hash takes no more data; the new one also gives a failed object another try.
  m_pState->Start();
  return strHex;
}
