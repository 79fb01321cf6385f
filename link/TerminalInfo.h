#pragma once

#include <cstdint>
#include <string>

#include "platform/DeviceOpenError.h"

// One KT-7R terminal found on USB.
struct CTerminalInfo {
  std::string m_strPath;         // device path of its HID interface
  std::string m_strDescription;  // product string, "-", serial number
  std::string m_strSerial;       // the serial number alone, as -USB #SERIAL takes it
  // Which plug-in of the terminal at that path the bus watcher listed; 0
  // when no watcher numbered it.
  uint64_t m_nPlugIn = 0;
  // The USB port it is plugged into, as the bus lists it; empty when the
  // system does not tell. Keeps its place across an unplug and plug-in, where
  // the path may change.
  std::string m_strPort{};  // brace-initialised lists may leave it out
};

// A KT-7R terminal present on USB that could not be opened. Its serial
// number and description are the system listing's, where it gives them
// without an open (formed as CTerminalInfo's); empty otherwise.
struct CUnopenedTerminal {
  std::string m_strPath;
  CDeviceOpenError m_error;
  std::string m_strReason;  // why, in words a person can act on
  std::string m_strPort{};  // as CTerminalInfo's
  std::string m_strDescription{};
  std::string m_strSerial{};
  // As CTerminalInfo's: the plug-in that could not be opened. A bus watcher
  // tries a plug-in again only for a passing cause (see CBusWatcher).
  uint64_t m_nPlugIn = 0;
};
