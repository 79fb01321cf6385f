#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/HidBus.h"
#include "sim/HidSimChannel.h"
#include "sim/SimConfig.h"
#include "sim/SimSessionResult.h"
#include "sim/TerminalSim.h"
#include "sim/tool/BusConnection.h"
#include "sim/tool/SimUsbBus.h"
#include "sim/tool/SimUsbOptions.h"

// One simulated KT-7R terminal on the simulated USB bus: the terminal
// simulator behind a HID channel, and the reports between that channel and
// the host's open connections, each paced at the time of one report of a
// full-speed interrupt endpoint. The terminal's own threads: the simulator's,
// and one pump for each direction.
class CUsbSimTerminal : public CSimBusTerminal {
 public:
  using CClock = std::chrono::steady_clock;
  using FSessionEnded = FSimSessionEnded;

  // strPort: the USB port it is plugged into, as udev names the USB device.
  CUsbSimTerminal(std::string strSerial, std::string strDevicePath, std::string strPort, CSimConfig config,
                  int nReportMs, CSimOpenRefusal refusal, FSessionEnded fnSessionEnded);
  // Unplugs it first, if it is still plugged in.
  ~CUsbSimTerminal() override;
  CUsbSimTerminal(const CUsbSimTerminal&) = delete;
  CUsbSimTerminal& operator=(const CUsbSimTerminal&) = delete;

  // Makes the device file and starts the threads; false with the reason.
  bool Start(std::string& strError);
  // Leaves the bus: the device file goes, the threads end, every connection is
  // shut down; bStop: because the simulator ends. Not on one of the
  // terminal's own threads.
  void Unplug(bool bStop = false);
  // A hang-up of its terminal then leaves it on the bus, listed, with no
  // change told, but fails the host's open handles (FailHandles), as a
  // device gone before the system notices it. Before Start.
  void SetHangUpFailsHandles() { m_bHangUpFailsHandles = true; }
  bool HangUpFailsHandles() const override { return m_bHangUpFailsHandles; }
  // Ends every open connection: the host's reads and writes on them fail.
  void FailHandles() override;
  // Plugged in while udev is still at its node (--udev-ms): root's alone,
  // every open refused with EACCES, until Settle. Before Start.
  void SetUnsettled() { m_bSettled = false; }
  void Settle();
  bool IsSettled();

  const std::string& Serial() const override { return m_strSerial; }
  const std::string& DevicePath() const { return m_strDevicePath; }
  const std::string& Port() const { return m_strPort; }
  static std::wstring ProductString() { return L"KT-7R"; }

  // Host side. 0 when opened, else the errno that refuses the open.
  int Open(const std::shared_ptr<CBusConnection>& pConnection);
  void Close(const std::shared_ptr<CBusConnection>& pConnection);
  // An output report of the host's, handed to the terminal once its time has passed.
  void QueueOutput(const uint8_t (&abReport)[HID_REPORT_SIZE]);

 private:
  struct CQueued {
    CClock::time_point m_tDue;
    uint8_t m_abReport[HID_REPORT_SIZE];
  };

  void SessionThread();
  void OutputPump();
  void InputPump();
  // Waits until every report the terminal has written is with the host.
  bool WaitUntilDelivered(int nTimeoutMs);
  // With m_mutex held: the device file's mode as the refusal has it now.
  void ApplyRefusalModeLocked();

  const std::string m_strSerial;
  const std::string m_strDevicePath;
  const std::string m_strPort;
  const std::chrono::microseconds m_reportTime;
  FSessionEnded m_fnSessionEnded;
  std::shared_ptr<CHidSimChannel> m_pChannel;
  std::unique_ptr<CTerminalSim> m_pSim;

  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_bStopped = false;
  bool m_bUnplugged = false;
  CSimOpenRefusal m_refusal;
  bool m_bSettled = true;
  bool m_bHangUpFailsHandles = false;
  std::vector<std::shared_ptr<CBusConnection>> m_connections;
  std::deque<CQueued> m_output;
  CClock::time_point m_tOutputEnd{};
  CClock::time_point m_tInputEnd{};
  CClock::time_point m_tLastDelivered{};
  CClock::time_point m_tFirmwareHeader{};
  bool m_bFirmwareHeaderSeen = false;
  // Delivery requests and the input pump's empty reads that began after them.
  uint64_t m_nDeliveryRequest = 0;
  uint64_t m_nEmptyReadFrom = 0;

  std::thread m_sessionThread;
  std::thread m_outputThread;
  std::thread m_inputThread;
};
