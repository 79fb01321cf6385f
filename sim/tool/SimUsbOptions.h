#pragma once

#include <map>
#include <string>
#include <vector>

#include "sim/SimConfig.h"

// A plug or unplug at a moment after the start.
struct CSimUsbScheduled {
  bool m_bPlug = true;
  std::string m_strSerial;
  int m_nAtMs = 0;
};

// How a terminal refuses to be opened: with this errno once m_nOpensAllowed
// opens have succeeded.
struct CSimOpenRefusal {
  int m_nErrno = 0;  // 0: never refuses
  int m_nOpensAllowed = 0;
};

// The USB mode's part of kt7r-sim's command line.
struct CSimUsbOptions {
  std::string m_strBus;                      // --usb-bus: the socket's path; empty: serial mode
  bool m_bGadget = false;                    // --usb-gadget: the kernel's USB, a gadget per terminal
  std::vector<std::string> m_serials;        // --usb: plugged in at the start, in this order
  std::map<std::string, CSimConfig> m_configs;  // --for SERIAL: that terminal's own configuration
  std::string m_strFor;                      // the --for in force while the options are read
  int m_nReportMs = 1;                       // --report-ms: the time of one report, either way
  std::vector<CSimUsbScheduled> m_schedule;  // --plug, --unplug
  std::map<std::string, int> m_unplugAfter;  // --unplug-after SERIAL:BLOCK
  std::map<std::string, int> m_failReadsAfter;  // --fail-reads-after SERIAL:BLOCK
  std::map<std::string, CSimOpenRefusal> m_refusals;  // --refuse-open
  std::map<std::string, std::string> m_ports;         // --port SERIAL:PORT
  int m_nUdevMs = 0;  // --udev-ms: how long udev takes over each plug-in's node
};

// The configuration a terminal plays: its own after --for, else base; its
// trace lines begin with its serial number, as the terminals share one output.
CSimConfig SimTerminalConfig(const CSimUsbOptions& usb, const CSimConfig& base, const std::string& strSerial);

bool IsSimUsbOption(const std::string& strOption);
// Takes one USB option with its value; false when the value is wrong. base is
// the configuration of every terminal, which a --for terminal starts from.
bool ParseSimUsbOption(const std::string& strOption, const std::string& strValue, const CSimConfig& base,
                       CSimUsbOptions& usb);
// A serial number the simulator takes: 1 to 126 printable ASCII characters
// other than space, '/', ',', ':' and '@' (it names a file and is parsed).
bool IsSimSerial(const std::string& strSerial);
// "EACCES" and the like, or a number; 0 when it is neither.
// A USB port as udev names a USB device (1-1.4): up to 64 printable ASCII
// characters other than space and '/'; empty for a device udev puts on no USB port.
bool IsSimPort(const std::string& strPort);
int SimErrnoFromName(const std::string& strName);
const char* SimErrnoName(int nErrno);
