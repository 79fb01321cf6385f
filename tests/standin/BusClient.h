#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The stand-ins' side of the simulated USB bus (sim/SimBusMessages.h): one
// connection to the socket that KT7R_SIM_BUS names.

// A new connection that has said who it is; -1 with errno set when the bus
// cannot be reached (ENOENT when KT7R_SIM_BUS is not set).
int BusConnect(const char* pszWho);
// Sends one message whole; false when the bus is gone.
bool BusSend(int nFd, const std::vector<uint8_t>& abMessage);
// One message within the time-out (-1: none); 1 when one came, 0 on time-out,
// -1 when the connection has ended or failed.
int BusReceive(int nFd, std::vector<uint8_t>& abMessage, int nTimeoutMs);

// One device as BUS_MSG_LISTED tells it.
struct CBusDevice {
  std::string m_strPath;
  uint16_t m_nVendorId = 0;
  uint16_t m_nProductId = 0;
  uint16_t m_nRelease = 0;
  std::wstring m_strProduct;
  std::wstring m_strSerial;
  std::string m_strPort;  // the USB device's name in udev (1-1.4); empty: on no USB port
  bool m_bSettled = true;  // udev is done with its node
};

// The devices on the bus, in its order, over a connection of its own; false
// with errno set (ENOENT when KT7R_SIM_BUS is not set, EPROTO when the
// answer did not come whole) when the bus cannot be listed.
bool BusList(const char* pszWho, int nTimeoutMs, std::vector<CBusDevice>& devices);
