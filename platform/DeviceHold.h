#pragma once

#include <memory>
#include <string>

#include "platform/DeviceOpenError.h"

// A process's exclusive claim on a device, kept while the object lives and
// released when it is destroyed, on whichever thread that happens. It keeps
// out other claims, never plain opens: a listing may still open the device.
class CDeviceHold {
 public:
  virtual ~CDeviceHold() = default;
};

// Claims the device at strPath for this process alone. Null when the claim
// cannot be had: error.m_nError is EBUSY when another holds it (another
// program, or another link of this one), else the system's cause.
std::unique_ptr<CDeviceHold> HoldDeviceExclusive(const std::string& strPath, CDeviceOpenError& error);
