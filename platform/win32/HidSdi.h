#pragma once

// MinGW's HID class header declares its functions without C linkage.
#include <windows.h>
extern "C" {
#include <hidsdi.h>
}
