#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/WakeSignal.h"
#include "sim/SimConfig.h"
#include "sim/tool/GadgetConfigfs.h"
#include "sim/tool/GadgetKernel.h"
#include "sim/tool/GadgetSimTerminal.h"
#include "sim/tool/SimUsbBus.h"
#include "sim/tool/SimUsbOptions.h"

// kt7r-sim --usb-gadget: the terminals as USB gadgets of the Linux kernel,
// each on a dummy UDC of its own, so that the host's own USB, HID and hidraw
// drivers and udev serve them. A terminal's gadget is made in configfs at its
// first plug-in; plugging in binds it to a free dummy UDC (the one it had
// before, where free), unplugging unbinds it. Stop unbinds and removes every
// gadget it made. Start loads dummy_hcd (full speed, one UDC per terminal
// named on the command line) and libcomposite where they are missing, and
// removes the gadgets that killed runs left behind.
class CGadgetBus : public CSimUsbBus {
 public:
  // Longest wait for the host to show a terminal plugged in (its hidraw node),
  // and for it to let go of one unplugged.
  static constexpr int GADGET_HOST_WAIT_MS = 10000;

  // fnError: the lines for standard error; stop: the simulator's stop, which
  // ends every wait at once.
  CGadgetBus(const CSimUsbOptions& usb, const CSimConfig& config, FSimPrint fnPrint, FSimPrint fnError,
             FSimSessionEnded fnSessionEnded, const CWakeSignal& stop, CGadgetConfigfs configfs = CGadgetConfigfs(),
             CGadgetKernel kernel = CGadgetKernel());
  ~CGadgetBus() override;
  CGadgetBus(const CGadgetBus&) = delete;
  CGadgetBus& operator=(const CGadgetBus&) = delete;

  bool Start(std::string& strError) override;
  void Stop() override;
  bool Plug(const std::string& strSerial, std::string& strError) override;
  bool Unplug(const std::string& strSerial) override;
  std::string Where() const override;

 private:
  struct CGadget {
    std::string m_strName;  // in configfs
    std::string m_strUdc;   // the last UDC it was bound to
    std::unique_ptr<CGadgetSimTerminal> m_pTerminal;  // while plugged in
  };

  bool LoadModules(std::string& strError);
  // Makes the serial number's gadget where it has none yet.
  CGadget* GadgetOf(const std::string& strSerial, std::string& strError);
  // Binds the gadget to a free dummy UDC; false with the reason.
  bool BindFree(CGadget& gadget, std::string& strError);
  // The open function device of the bound gadget, -1 with the reason.
  int OpenFunction(const CGadget& gadget, std::string& strError);
  // Sleeps a moment of a bounded wait; false once the stop came.
  bool Pause();
  void UnplugGadget(CGadget& gadget, bool bStop);

  const CSimUsbOptions& m_usb;
  const CSimConfig& m_config;
  FSimPrint m_fnPrint;
  FSimPrint m_fnError;
  FSimSessionEnded m_fnSessionEnded;
  const CWakeSignal& m_stop;
  CGadgetConfigfs m_configfs;
  CGadgetKernel m_kernel;
  std::map<std::string, int> m_unplugAfter;  // not yet used
  std::map<std::string, CGadget> m_gadgets;  // by serial number, made by this run
  size_t m_nUdcs = 0;
  bool m_bStopped = false;
};
