#pragma once

#include <cstdint>
#include <string>

#include "app/cli/RunOptions.h"

// What the command line asks for, fixed once it is accepted: everything after
// reads it and nothing changes it.
struct CRunPlan {
  int32_t m_nPortKind = 0;   // PORT_COM or PORT_USB
  int32_t m_nComPort = 0;    // PORT_COM: the port's number, 1 to 255
  std::string m_strSerial;   // PORT_USB: the text after '#', empty for every terminal
  std::string m_strFirmware; // the firmware file as typed
  std::string m_strFolder;   // its folder, separator included; empty for the current one
  bool m_bPackage = false;   // the package built from the firmware and its images is sent instead
  std::string m_strSendPath; // the file sent: the firmware, or the package
  uint64_t m_anImageLengths[3] = {};  // with a package: its IPL, BOOT and kernel images' lengths
  CRunOptions m_options;
};
