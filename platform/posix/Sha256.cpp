/*
 * Computes a SHA-256 digest over data fed in pieces and returns it as lower-case hex. A failed
 * step is remembered in the state, later updates are then skipped, and FinishHex returns an empty
 * string. FinishHex also starts a new digest, so one object can hash several inputs in turn.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

namespace {
constexpr char HEX_DIGITS[] = "0123456789abcdef";
}

struct CSha256::CState {
  EVP_MD_CTX* m_pContext = nullptr;
  bool m_bFailed = false;

  void Start() {
    m_bFailed = m_pContext == nullptr || EVP_DigestInit_ex(m_pContext, EVP_sha256(), nullptr) != 1;
  }
};

CSha256::CSha256() : m_pState(std::make_unique<CState>()) {
  m_pState->m_pContext = EVP_MD_CTX_new();
  m_pState->Start();
}

CSha256::~CSha256() { EVP_MD_CTX_free(m_pState->m_pContext); }

void CSha256::Update(const void* pData, size_t nCount) {
  if (m_pState->m_bFailed || nCount == 0) return;
  if (EVP_DigestUpdate(m_pState->m_pContext, pData, nCount) != 1) m_pState->m_bFailed = true;
}

std::string CSha256::FinishHex() {
  unsigned char abDigest[EVP_MAX_MD_SIZE];
  unsigned int nLength = 0;
  std::string strHex;
  if (!m_pState->m_bFailed && EVP_DigestFinal_ex(m_pState->m_pContext, abDigest, &nLength) == 1) {
    for (unsigned int i = 0; i < nLength; ++i) {
      // The high half comes first: byte 0xA7 gives "a", then "7", so 32 bytes make 64 characters.
      strHex += HEX_DIGITS[abDigest[i] >> 4];
      strHex += HEX_DIGITS[abDigest[i] & 0x0F];
    }
  }
  m_pState->Start();
  return strHex;
}
