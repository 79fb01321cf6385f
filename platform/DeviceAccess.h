#pragma once

#include <string>

#include "platform/DeviceOpenError.h"

// Why the USB terminal at strPath could not be opened or held, in words a
// person can act on: that another program holds it; for a refusal, the device
// the path resolves to and how to get access; else the system's words.
std::string DescribeDeviceOpenError(const std::string& strPath, const CDeviceOpenError& error);
