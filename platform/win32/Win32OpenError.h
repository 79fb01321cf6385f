#pragma once

#include <cstdint>

#include "platform/DeviceOpenError.h"

// A failed open's system code in the platform headers' terms: the errno value
// that means the same to a caller (EACCES, EBUSY, EMFILE, ENOENT, ENOMEM; EIO
// for the rest) and the system's own words for the code.
CDeviceOpenError Win32OpenError(uint32_t nError);
