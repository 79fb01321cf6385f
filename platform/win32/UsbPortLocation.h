#pragma once

#include <windows.h>
#include <cfgmgr32.h>

#include <string>

// The USB port that the device of a HID collection is plugged into, as the
// USB hub driver gives its location ("Port_#0004.Hub_#0002"); empty when the
// collection is not on USB or anything on the way fails.
std::string UsbPortLocation(DEVINST hidCollection);
