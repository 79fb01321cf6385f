#pragma once

#include "protocol/TransferObserver.h"

// A transfer's observer that says nothing: the plain dots would fill the
// fuzzer's output.
class CQuietObserver : public CTransferObserver {
 public:
  void OnTransferStart(int, uint32_t) override {}
  void OnBlockWritten(bool) override {}
  void OnBlockAccepted(uint32_t) override {}
};
