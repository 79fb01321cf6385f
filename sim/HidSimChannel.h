#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/HidBus.h"
#include "sim/SimChannel.h"

// The far end of a simulated USB HID terminal: the terminal side sees a byte
// stream (CSimChannel), the host side 65-byte reports. Bytes the terminal
// writes go out in input reports of at most 63 payload bytes; the payload of
// each output report the host writes becomes bytes for the terminal to read.
// Thread-safe throughout.
class CHidSimChannel : public CSimChannel {
 public:
  using CReport = std::array<uint8_t, HID_REPORT_SIZE>;

  // Terminal side. A negative time-out does not wait.
  ssize_t Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) override;
  bool Write(const uint8_t* pBytes, size_t nCount) override;
  // The terminal stops: its pending and later reads return -1, writes fail.
  void Stop();

  // Host side, for the bus's device handles: as CHidDevice's WriteReport and ReadReport.
  EHidIo HostWriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]);
  EHidIo HostReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs);

  // The device leaves the bus: both sides fail from now on. Unnoticed, the
  // host's handles do not tell: their reads time out and their writes go
  // nowhere, as on a system whose driver is slow to notice.
  void Unplug(bool bNoticed = true);
  bool IsPlugged();

  // For tests: queues an input report exactly as given, whatever its length
  // byte (false once unplugged); and keeps every output report the host
  // writes from now on, as written, for TakeOutputReports.
  bool InjectInputReport(const CReport& report);
  void RecordOutputReports();
  std::vector<CReport> TakeOutputReports();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cvChanged;
  std::deque<uint8_t> m_abToTerminal;
  std::deque<CReport> m_toHost;
  std::vector<CReport> m_recorded;
  bool m_bRecording = false;
  bool m_bUnplugged = false;
  bool m_bUnnoticed = false;
  bool m_bStopped = false;
};
