#pragma once

#include <cstddef>
#include <memory>
#include <string>

// SHA-256 from the system's cryptographic library, fed in pieces.
class CSha256 {
 public:
  CSha256();
  ~CSha256();
  CSha256(const CSha256&) = delete;
  CSha256& operator=(const CSha256&) = delete;

  void Update(const void* pData, size_t nCount);
  // The digest of everything fed since construction or the last Finish, as 64
  // lowercase hex digits; the hasher then starts afresh. Empty when the
  // library failed at any step (it can run short of memory).
  std::string FinishHex();

 private:
  struct CState;
  std::unique_ptr<CState> m_pState;
};

// The digest of one buffer, as CSha256::FinishHex gives it.
std::string Sha256Hex(const void* pData, size_t nCount);
