#pragma once

#include <string>

#include "sim/SimConfig.h"
#include "sim/SimNoise.h"
#include "sim/tool/SimUsbOptions.h"

// The command line of kt7r-sim.
struct CSimToolOptions {
  std::string m_strLink;
  std::string m_strOut;
  int m_nCount = 0;  // 0: until stopped
  bool m_bVerbose = false;
  bool m_bHelp = false;
  CSimConfig m_config;
  // The noisy line, the same rates both ways, and the firmware to compare with.
  CSimNoiseRates m_noise;
  uint64_t m_nSeed = 1;
  std::string m_strExpect;
  // USB mode (--usb-bus): the terminals, their own faults and the schedule.
  CSimUsbOptions m_usb;

  // The configuration the options being read go to: a --for terminal's, or every terminal's.
  CSimConfig& ConfigInForce() { return m_usb.m_strFor.empty() ? m_config : m_usb.m_configs[m_usb.m_strFor]; }
};

// False with a message in strError when the command line is wrong.
bool ParseSimToolOptions(int argc, char** argv, CSimToolOptions& options, std::string& strError);

extern const char* const SIM_TOOL_HELP;
