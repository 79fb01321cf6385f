#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "sim/SimConfig.h"
#include "sim/SimHidBus.h"
#include "sim/SimSessionResult.h"
#include "sim/TerminalSim.h"

// A simulated KT-7R terminal plugged into a simulated USB bus, serving
// upgrades on a thread of its own until it is stopped.
class CSimUsbTerminal {
 public:
  CSimUsbTerminal(CSimHidBus& bus, const CSimHidDeviceSpec& spec, CSimConfig config = {});
  ~CSimUsbTerminal();
  CSimUsbTerminal(const CSimUsbTerminal&) = delete;
  CSimUsbTerminal& operator=(const CSimUsbTerminal&) = delete;

  // Stops the terminal and returns the sessions it served.
  std::vector<CSimSessionResult> Stop();

 private:
  std::shared_ptr<CHidSimChannel> m_pChannel;
  std::unique_ptr<CTerminalSim> m_pSim;
  std::vector<CSimSessionResult> m_results;
  std::thread m_thread;
};
