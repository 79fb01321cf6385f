#pragma once

#include <atomic>

#include "platform/WakeSignal.h"
#include "sim/tool/SimToolOptions.h"

// kt7r-sim --usb-bus and --usb-gadget: serves the terminals on the simulated
// USB bus, or as the kernel's USB gadgets, until a
// stop signal, or until --count upgrades have ended. Plugs and unplugs them
// as scheduled and as standard input commands ("plug SERIAL", "unplug
// SERIAL", one a line). Returns the exit status.
int RunUsbBus(const CSimToolOptions& options, const CWakeSignal& stopSignal, const std::atomic<bool>& bStopRequested);
