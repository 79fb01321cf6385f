#pragma once

#include <cstdint>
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
