#pragma once

#include <string>

// Why this user may not open the device at strPath, in words a person can act
// on (the device the path resolves to, and how to get access to a USB
// terminal); empty when access is not the problem.
std::string DescribeDeviceAccess(const std::string& strPath);
