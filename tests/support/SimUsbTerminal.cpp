/*
 * Runs simulator sessions one after another on a thread and keeps the results of those that
 * RunSession reports as true.
 */
#include "support/SimUsbTerminal.h"

#include <stdexcept>

CSimUsbTerminal::CSimUsbTerminal(CSimHidBus& bus, const CSimHidDeviceSpec& spec, CSimConfig config)
    : m_pChannel(bus.PlugIn(spec)) {
  if (!m_pChannel) throw std::runtime_error("device path already on the bus");
  m_pSim = std::make_unique<CTerminalSim>(*m_pChannel, std::move(config));
  m_thread = std::thread([this] {
    while (!m_pSim->IsStopRequested()) {
      CSimSessionResult result;
      if (m_pSim->RunSession(result)) m_results.push_back(std::move(result));
    }
  });
}

CSimUsbTerminal::~CSimUsbTerminal() { Stop(); }

std::vector<CSimSessionResult> CSimUsbTerminal::Stop() {
  if (m_thread.joinable()) {
    // The request comes before the channel stops, so a session that ends with the channel finds
    // the loop's condition false. The join must precede the read of m_results, which has no lock.
    m_pSim->RequestStop();
    m_pChannel->Stop();
    m_thread.join();
  }
  return m_results;
}
