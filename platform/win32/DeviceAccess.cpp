#include "platform/DeviceAccess.h"

// HID terminals need no driver and no rights of their own on Windows.
std::string DescribeDeviceAccess(const std::string&) { return {}; }
