#pragma once

#include <memory>
#include <string>
#include <thread>

#include "sim/SimConfig.h"
#include "sim/TerminalSim.h"
#include "sim/tool/HidGadgetChannel.h"
#include "sim/tool/SimUsbBus.h"

// One KT-7R terminal as a USB gadget: the terminal simulator over the
// gadget's HID function device. Its own thread runs the sessions one after
// the other while it is plugged in.
class CGadgetSimTerminal : public CSimBusTerminal {
 public:
  // nFd: the function device, open for reading and writing, not blocking; owned.
  CGadgetSimTerminal(std::string strSerial, int nFd, CSimConfig config, int nReportMs,
                     FSimSessionEnded fnSessionEnded);
  // Unplugs it first, if it is still plugged in.
  ~CGadgetSimTerminal() override;
  CGadgetSimTerminal(const CGadgetSimTerminal&) = delete;
  CGadgetSimTerminal& operator=(const CGadgetSimTerminal&) = delete;

  // Starts the sessions' thread; false with the reason.
  bool Start(std::string& strError);
  // Ends the sessions and closes the function device; bStop: because the
  // simulator ends (a session under way ends as stopped, not as a line gone).
  // Not on the terminal's own thread.
  void Unplug(bool bStop = false);

  const std::string& Serial() const override { return m_strSerial; }

 private:
  void SessionThread();

  const std::string m_strSerial;
  FSimSessionEnded m_fnSessionEnded;
  std::unique_ptr<CHidGadgetChannel> m_pChannel;
  std::unique_ptr<CTerminalSim> m_pSim;
  std::thread m_thread;
  bool m_bUnplugged = false;
};
