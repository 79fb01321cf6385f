#include "app/model/SlotProgress.h"

#include "app/model/StationModel.h"
#include "protocol/Frames.h"

void CSlotProgress::OnTransferStart(int nCode, uint32_t nLength) {
  m_model.StartTransfer(m_nSlotId, nCode == CMD_FIRMWARE ? SLOT_FIRMWARE : SLOT_TIME_STAMP, nLength);
}

void CSlotProgress::OnBlockWritten(bool bResend) {
  if (bResend) m_model.AddResend(m_nSlotId);
}

void CSlotProgress::OnBlockAccepted(uint32_t nDone) { m_model.SetDone(m_nSlotId, nDone); }

void CSlotProgress::OnAnswerMissed(int nFailures, int nFailuresMax) {
  m_model.SetNote(m_nSlotId, AnswerMissedNote(nFailures, nFailuresMax));
}

std::string CSlotProgress::AnswerMissedNote(int nFailures, int nFailuresMax) {
  if (nFailures >= nFailuresMax) return "no answer";
  return "no answer, try " + std::to_string(nFailures + 1) + " of " + std::to_string(nFailuresMax);
}
