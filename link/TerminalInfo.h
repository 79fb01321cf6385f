#pragma once

#include <string>

// One KT-7R terminal found on USB.
struct CTerminalInfo {
  std::string m_strPath;         // device path of its HID interface
  std::string m_strDescription;  // product string, "-", serial number
  std::string m_strSerial;       // the serial number alone, as -USB #SERIAL takes it
};
