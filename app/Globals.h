#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/TerminalLink.h"

// Size of the fixed text buffers of the command line: 255 bytes and the
// terminating zero.
constexpr size_t TEXT_BUFFER_SIZE = 256;

// The program's one link, in static storage.
extern CTerminalLink g_link;

// Set by the command line, read by the package builder and the download run.
extern std::string g_strFolder;      // the firmware file's folder, separator included
extern std::string g_strKernelPath;  // the firmware file as typed, once a package is built
extern char g_szFileName[TEXT_BUFFER_SIZE];  // the file to send: firmware or package
extern char g_szPortText[TEXT_BUFFER_SIZE];  // COM text, or the USB serial number
extern int32_t g_nComPort;                   // the COM text's port number (1 to 255) once accepted
extern int32_t g_nPortKind;                  // 0, PORT_COM, PORT_USB or -1
extern int32_t g_bPackage;                   // 1 once the package is built
