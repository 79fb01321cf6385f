#pragma once

#include <string>

#include "platform/DeviceOpenError.h"

// Why the USB terminal at strPath could not be opened, in words a person can
// act on: that another program holds it; for a refusal, what to do to get
// access (the device named only where the path leads elsewhere); else the
// system's words.
std::string DescribeDeviceOpenError(const std::string& strPath, const CDeviceOpenError& error);
// The same for a claim (HoldDeviceExclusive) that was refused: a claim is
// only ever brimload's, so a held device is in use by another run.
std::string DescribeDeviceHoldError(const std::string& strPath, const CDeviceOpenError& error);
