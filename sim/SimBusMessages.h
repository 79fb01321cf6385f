#pragma once

// The simulated USB bus's socket protocol, spoken by kt7r-sim --usb-bus and by
// the test stand-ins of hidapi and libudev. The socket is a Unix
// SOCK_SEQPACKET socket: every message is one packet, whole or not at all,
// byte 0 its kind, then its fields in order: numbers little-endian, texts as
// a 16-bit count of bytes then the bytes, wide texts as a 16-bit count of
// units then 32-bit units.
//
// Every connection opens with BUS_MSG_HELLO. A connection then does one thing:
// - lists the devices: BUS_MSG_LIST, answered by BUS_MSG_LISTED;
// - opens a device: BUS_MSG_OPEN, answered by BUS_MSG_OPENED or BUS_MSG_REFUSED;
//   after BUS_MSG_OPENED the host sends BUS_MSG_OUTPUT and receives
//   BUS_MSG_INPUT, until the simulator closes the connection (the device was
//   unplugged) or the host does (the device was closed);
// - watches the bus: BUS_MSG_WATCH, after which BUS_MSG_CHANGE comes for every
//   device plugged in or unplugged, from the moment BUS_MSG_WATCHING answered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/HidBus.h"

constexpr uint16_t BUS_PROTOCOL_VERSION = 3;
// The environment variable that names the simulator's socket for the stand-ins.
constexpr const char* BUS_SOCKET_VARIABLE = "KT7R_SIM_BUS";
// No message is longer (a listing of many devices included).
constexpr size_t BUS_MSG_MAX = 65536;

enum EBusMessage : uint8_t {
  BUS_MSG_HELLO = 1,     // host: u16 protocol version, u32 process id, text: who speaks
  BUS_MSG_LIST = 2,      // host: nothing
  BUS_MSG_LISTED = 3,    // sim: u16 count, then per device: text path, u16 vendor, u16 product,
                         //      u16 release, wide product, wide serial, text port (the USB
                         //      device's name in udev, such as 1-1.4; empty: on no USB port),
                         //      u8 settled (1: udev is done with its node; 0: still at it)
  BUS_MSG_OPEN = 4,      // host: text path
  BUS_MSG_OPENED = 5,    // sim: wide product, wide serial
  BUS_MSG_REFUSED = 6,   // sim: u32 errno, as open(2) would have set it
  BUS_MSG_OUTPUT = 7,    // host: the HID_REPORT_SIZE-byte output report, byte 0 the report id
  BUS_MSG_INPUT = 8,     // sim: the HID_REPORT_SIZE-byte input report, byte 0 the report id
  BUS_MSG_WATCH = 9,     // host: nothing
  BUS_MSG_CHANGE = 10,   // sim: u8 BUS_CHANGE_*, text path; an add once the node is settled
  BUS_MSG_WATCHING = 11, // sim: nothing; every change from now on is told
};

enum EBusChange : uint8_t { BUS_CHANGE_ADD = 1, BUS_CHANGE_REMOVE = 2 };

// Builds one message.
class CBusWriter {
 public:
  explicit CBusWriter(EBusMessage eKind) { m_ab.push_back(eKind); }
  CBusWriter& U8(uint8_t n) {
    m_ab.push_back(n);
    return *this;
  }
  CBusWriter& U16(uint16_t n) { return U8(static_cast<uint8_t>(n)).U8(static_cast<uint8_t>(n >> 8)); }
  CBusWriter& U32(uint32_t n) { return U16(static_cast<uint16_t>(n)).U16(static_cast<uint16_t>(n >> 16)); }
  CBusWriter& Bytes(const uint8_t* p, size_t n) {
    // Byte by byte: g++ 12 at -O3 reports a range insert or a resize behind
    // the one byte of the kind as a write out of bounds, which it is not.
    m_ab.reserve(m_ab.size() + n);
    for (size_t i = 0; i < n; ++i) m_ab.push_back(p[i]);
    return *this;
  }
  CBusWriter& Text(const std::string& str) {
    U16(static_cast<uint16_t>(str.size()));
    return Bytes(reinterpret_cast<const uint8_t*>(str.data()), str.size());
  }
  CBusWriter& Wide(const std::wstring& str) {
    U16(static_cast<uint16_t>(str.size()));
    for (wchar_t wc : str) U32(static_cast<uint32_t>(wc));
    return *this;
  }
  const std::vector<uint8_t>& Message() const { return m_ab; }

 private:
  std::vector<uint8_t> m_ab;
};

// Takes one message apart; every read fails once the message is short.
class CBusReader {
 public:
  CBusReader(const uint8_t* p, size_t n) : m_p(p), m_nLeft(n) {}
  bool U8(uint8_t& n) {
    if (m_nLeft < 1) return false;
    n = *m_p++;
    --m_nLeft;
    return true;
  }
  bool U16(uint16_t& n) {
    uint8_t a = 0, b = 0;
    if (!U8(a) || !U8(b)) return false;
    n = static_cast<uint16_t>(a | (b << 8));
    return true;
  }
  bool U32(uint32_t& n) {
    uint16_t a = 0, b = 0;
    if (!U16(a) || !U16(b)) return false;
    n = static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 16);
    return true;
  }
  bool Bytes(uint8_t* p, size_t n) {
    if (m_nLeft < n) return false;
    for (size_t i = 0; i < n; ++i) p[i] = m_p[i];
    m_p += n;
    m_nLeft -= n;
    return true;
  }
  bool Text(std::string& str) {
    uint16_t n = 0;
    if (!U16(n) || m_nLeft < n) return false;
    str.assign(reinterpret_cast<const char*>(m_p), n);
    m_p += n;
    m_nLeft -= n;
    return true;
  }
  bool Wide(std::wstring& str) {
    uint16_t n = 0;
    if (!U16(n) || m_nLeft < static_cast<size_t>(n) * 4) return false;
    str.clear();
    for (uint16_t i = 0; i < n; ++i) {
      uint32_t nUnit = 0;
      U32(nUnit);
      str.push_back(static_cast<wchar_t>(nUnit));
    }
    return true;
  }

 private:
  const uint8_t* m_p;
  size_t m_nLeft;
};
