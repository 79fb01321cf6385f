#pragma once

#include <cstdint>

// What a sending transfer tells of its progress, block by block.
class CTransferObserver {
 public:
  virtual ~CTransferObserver() = default;
  // A transfer of nLength bytes with command code nCode begins.
  virtual void OnTransferStart(int nCode, uint32_t nLength) = 0;
  // A DataBlock is about to be written (again, when bResend).
  virtual void OnBlockWritten(bool bResend) = 0;
  // The terminal accepted a block: nDone of the transfer's bytes are through.
  virtual void OnBlockAccepted(uint32_t nDone) = 0;
  // No answer came within the read time-out: nFailures of the nFailuresMax
  // failures the header or block may have are used up (at the limit the
  // transfer gives up).
  virtual void OnAnswerMissed(int /*nFailures*/, int /*nFailuresMax*/) {}
};

// The plain marks: one "." for each DataBlock written, resends included,
// flushed at once.
class CDotsObserver : public CTransferObserver {
 public:
  void OnTransferStart(int, uint32_t) override {}
  void OnBlockWritten(bool bResend) override;
  void OnBlockAccepted(uint32_t) override {}
};
