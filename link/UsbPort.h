#pragma once

#include <atomic>
#include <memory>

#include "link/Port.h"
#include "platform/HidBus.h"
#include "platform/WakeSignal.h"

// A USB terminal as the link's port: bytes travel in 65-byte HID reports,
// byte 1 the payload length (1 to 63), then the payload.
class CUsbPort : public CPort {
 public:
  explicit CUsbPort(std::unique_ptr<CHidDevice> pDevice) : m_pDevice(std::move(pDevice)) {}
  bool IsValid() const { return m_wake.IsValid(); }

  ERead Read(uint8_t* pBuffer, uint32_t nMax, uint32_t& nRead) override;
  int32_t Write(const uint8_t* pBytes, int32_t nCount, int32_t* pError, CLocalClock& clock) override;
  // Reports are taken as they come; nothing waits in a driver to be dropped.
  void DiscardInput() override {}
  void Wake() override;
  void WaitUntilWoken() override { m_wake.Wait(-1); }
  bool WasRemoved() const override { return m_bRemoved.load(); }

  const CHidDevice& Device() const { return *m_pDevice; }

 private:
  std::unique_ptr<CHidDevice> m_pDevice;
  // Read in slices and tested between them: a HID read cannot be woken.
  std::atomic<bool> m_bWoken{false};
  std::atomic<bool> m_bRemoved{false};
  CWakeSignal m_wake;
};
