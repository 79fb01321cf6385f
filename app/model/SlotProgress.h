#pragma once

#include <cstdint>
#include <string>

#include "protocol/TransferObserver.h"

class CStationModel;

// One terminal's transfers as its slot of the station model: the phase, the
// bytes through, the resends and the terminal's silence. It only updates the
// model (a view draws it), so a transfer never waits for the screen.
class CSlotProgress : public CTransferObserver {
 public:
  CSlotProgress(CStationModel& model, int nSlotId) : m_model(model), m_nSlotId(nSlotId) {}

  void OnTransferStart(int nCode, uint32_t nLength) override;
  void OnBlockWritten(bool bResend) override;
  void OnBlockAccepted(uint32_t nDone) override;
  void OnAnswerMissed(int nFailures, int nFailuresMax) override;

  // "no answer, try 2 of 5" while tries are left, "no answer" at the limit.
  static std::string AnswerMissedNote(int nFailures, int nFailuresMax);

 private:
  CStationModel& m_model;
  const int m_nSlotId;
};
