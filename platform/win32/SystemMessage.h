#pragma once

#include <cstdint>
#include <string>

// The system's text for a Win32 error code, without its closing line end; the
// code in decimal when the system has no text for it.
std::string SystemMessage(uint32_t nError);
