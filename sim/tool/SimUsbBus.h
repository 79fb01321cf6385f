#pragma once

#include <functional>
#include <map>
#include <string>

#include "sim/SimSessionResult.h"

// A terminal on one of kt7r-sim's USB buses, as the run's upgrade log sees it.
class CSimBusTerminal {
 public:
  virtual ~CSimBusTerminal() = default;
  virtual const std::string& Serial() const = 0;
  // Whether a hang-up of its terminal leaves it on the bus, listed, and fails
  // the host's open handles instead (FailHandles): a device gone before the
  // system notices it. Only a bus that plays the host's handles can.
  virtual bool HangUpFailsHandles() const { return false; }
  virtual void FailHandles() {}
};

// Called on a terminal's own thread when one of its sessions ends. dFirmwareMs:
// from the firmware header's arrival to the delivery of the session's last
// answer; negative when no firmware header came.
using FSimSessionEnded = std::function<void(CSimBusTerminal&, const CSimSessionResult&, double dFirmwareMs)>;
// Lines for standard output, from any of a bus's threads.
using FSimPrint = std::function<void(const std::string&)>;

// The bus the USB terminals are plugged into: the simulated one that the test
// stand-ins reach (--usb-bus), or the kernel's, with each terminal a USB
// gadget (--usb-gadget). Plug, Unplug and Stop come from one thread.
class CSimUsbBus {
 public:
  virtual ~CSimUsbBus() = default;
  // Sets the bus up; false with the reason.
  virtual bool Start(std::string& strError) = 0;
  // Unplugs every terminal and takes down everything the bus set up.
  virtual void Stop() = 0;
  // A new terminal with a fresh upgrade state; false with the reason when it
  // is plugged in already or cannot be.
  virtual bool Plug(const std::string& strSerial, std::string& strError) = 0;
  // False when no terminal of this serial number is plugged in.
  virtual bool Unplug(const std::string& strSerial) = 0;
  // The opens refused so far (--refuse-open), by serial number; none where
  // the bus does not play the opens.
  virtual std::map<std::string, int> RefusedOpens() { return {}; }
  // What the ready line names: where the host finds the terminals.
  virtual std::string Where() const = 0;
};
