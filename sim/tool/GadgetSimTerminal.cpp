#include "sim/tool/GadgetSimTerminal.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace {
// Longest wait at the end of a session for its last answer to reach the host.
constexpr int GADGET_DELIVERY_WAIT_MS = 2000;
}  // namespace

CGadgetSimTerminal::CGadgetSimTerminal(std::string strSerial, int nFd, CSimConfig config, int nReportMs,
                                       FSimSessionEnded fnSessionEnded)
    : m_strSerial(std::move(strSerial)),
      m_fnSessionEnded(std::move(fnSessionEnded)),
      m_pChannel(std::make_unique<CHidGadgetChannel>(nFd, nReportMs)) {
  // The reports carry the pacing; the terminal's byte stream is not paced again.
  config.m_nBaud = 0;
  m_pSim = std::make_unique<CTerminalSim>(*m_pChannel, std::move(config));
}

CGadgetSimTerminal::~CGadgetSimTerminal() { Unplug(true); }

bool CGadgetSimTerminal::Start(std::string& strError) {
  if (!m_pChannel->IsValid()) {
    strError = std::string("cannot make the terminal's unplug signal: ") + std::strerror(errno);
    return false;
  }
  try {
    m_thread = std::thread(&CGadgetSimTerminal::SessionThread, this);
  } catch (const std::system_error& error) {
    strError = std::string("cannot start the terminal's thread: ") + error.what();
    return false;
  }
  return true;
}

void CGadgetSimTerminal::Unplug(bool bStop) {
  if (m_bUnplugged) return;
  m_bUnplugged = true;
  if (bStop) m_pSim->RequestStop();
  m_pChannel->Unplug();
  if (m_thread.joinable()) m_thread.join();
  // The function device is closed before its gadget is unbound.
  m_pSim.reset();
  m_pChannel.reset();
}

void CGadgetSimTerminal::SessionThread() {
  while (!m_pSim->IsStopRequested() && !m_pChannel->IsUnplugged()) {
    CSimSessionResult result;
    if (!m_pSim->RunSession(result)) return;
    m_pChannel->WaitUntilTaken(GADGET_DELIVERY_WAIT_MS);
    double dFirmwareMs = -1;
    CHidGadgetChannel::CClock::time_point tHeader, tTaken;
    if (m_pChannel->TakeFirmwareTimes(tHeader, tTaken) && tTaken > tHeader)
      dFirmwareMs = std::chrono::duration<double, std::milli>(tTaken - tHeader).count();
    m_fnSessionEnded(*this, result, dFirmwareMs);
    // A hang-up is the terminal leaving the bus; the owner unplugs it. A line
    // gone while still plugged in is a host that stopped reading: the next
    // session waits for its next header.
    if (result.m_bHungUp) return;
  }
}
