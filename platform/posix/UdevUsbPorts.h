#pragma once

#include <vector>

#include "platform/HidBus.h"

// Gives each listed hidraw interface the USB port its device is plugged into,
// as udev names the USB device ("usb 1-1.4": bus 1, hub at port 1, port 4);
// leaves it empty for one udev does not know or that is not on USB (a
// Bluetooth keyboard, say). One udev context for the whole listing.
void FillUdevUsbPorts(std::vector<CHidInterface>& interfaces);
