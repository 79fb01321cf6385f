#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>

#include "platform/WakeSignal.h"
#include "sim/SimChannel.h"
#include "sim/tool/GadgetReportDescriptor.h"

// The terminal's end of a USB HID gadget: the byte stream of the terminal
// simulator over the gadget function's device (/dev/hidgN), where each read
// takes one output report of the host's and each write gives one input
// report, GADGET_REPORT_LENGTH bytes each: byte 0 the payload length (1 to
// 63), then the payload. Any descriptor with that datagram behaviour serves
// (a SOCK_SEQPACKET socket in the tests). Owns the descriptor.
//
// Read, Write and WaitUntilTaken come from the terminal's thread; Unplug
// from any thread.
class CHidGadgetChannel : public CSimChannel {
 public:
  using CClock = std::chrono::steady_clock;
  static constexpr size_t GADGET_PAYLOAD_MAX = GADGET_REPORT_LENGTH - 1;
  // An input report that the host does not take within this time finds no
  // host reading (its hidraw node closed, the device not polled).
  static constexpr int GADGET_WRITE_TIMEOUT_MS = 3000;

  // nReportMs: the least time between two reports, either way (--report-ms),
  // on top of the bus's own pace.
  CHidGadgetChannel(int nFd, int nReportMs);
  ~CHidGadgetChannel() override;
  CHidGadgetChannel(const CHidGadgetChannel&) = delete;
  CHidGadgetChannel& operator=(const CHidGadgetChannel&) = delete;

  bool IsValid() const { return m_nFd >= 0 && m_unplugged.IsValid(); }

  ssize_t Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) override;
  bool Write(const uint8_t* pBytes, size_t nCount) override;

  // The device leaves the bus: pending and later reads return -1, writes fail.
  void Unplug();
  bool IsUnplugged() const { return m_bUnplugged.load(); }
  // Waits until the host has taken the last input report written; false
  // when it has not within the time-out, or the channel was unplugged.
  bool WaitUntilTaken(int nTimeoutMs);
  // When the last firmware header began to arrive, and when the host took the
  // last report WaitUntilTaken saw it take; false when no firmware header came
  // since the last call.
  bool TakeFirmwareTimes(CClock::time_point& tHeader, CClock::time_point& tTaken);

 private:
  enum EWait { WAIT_READY, WAIT_TIMEOUT, WAIT_GONE };
  // Waits for the events on the descriptor until the deadline or the unplug.
  EWait WaitFor(short nEvents, CClock::time_point tDeadline);
  // Sleeps until t unless unplugged first; false when unplugged.
  bool PauseUntil(CClock::time_point t);

  int m_nFd;
  const std::chrono::microseconds m_reportTime;
  CWakeSignal m_unplugged;
  std::atomic<bool> m_bUnplugged{false};
  std::deque<uint8_t> m_abPending;  // the payload of the last report, not read yet
  CClock::time_point m_tNextIn{};
  CClock::time_point m_tNextOut{};
  bool m_bFirmwareHeader = false;
  CClock::time_point m_tFirmwareHeader{};
  CClock::time_point m_tTaken{};
};
