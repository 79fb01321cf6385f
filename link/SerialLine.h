#pragma once

#include <memory>

#include "link/Port.h"
#include "platform/SerialPort.h"
#include "platform/WakeSignal.h"

// A serial line as the link's port: reads as they come, writes under the
// write deadline of the local clock.
class CSerialLine : public CPort {
 public:
  // Takes an open, configured port; check IsValid, the wake signal may be missing.
  explicit CSerialLine(std::unique_ptr<CSerialPort> pPort) : m_pPort(std::move(pPort)) {}
  bool IsValid() const { return m_wake.IsValid(); }

  ERead Read(uint8_t* pBuffer, uint32_t nMax, uint32_t& nRead) override;
  int32_t Write(const uint8_t* pBytes, int32_t nCount, int32_t* pError, CLocalClock& clock) override;
  void DiscardInput() override { m_pPort->DiscardInput(); }
  void Wake() override { m_wake.Signal(); }
  void WaitUntilWoken() override { m_wake.Wait(-1); }

 private:
  std::unique_ptr<CSerialPort> m_pPort;
  CWakeSignal m_wake;
};
