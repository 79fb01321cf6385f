#pragma once

#include <cstdint>

// What the transfer protocol needs of a connection to a terminal: whole
// frames written, bytes read with a time-out, unread input dropped. The link
// implements it over a serial line or USB; tests implement it in memory.
class CByteChannel {
 public:
  virtual ~CByteChannel() = default;
  // Returns the bytes written; *pError receives 0, ERR_PORT_CLOSED or ERR_WRITE_TIMEOUT.
  virtual int32_t Write(int32_t nCount, const uint8_t* pBytes, int32_t* pError) = 0;
  // Up to nMax bytes that have come, waiting at most nTimeoutMs for the first:
  // 0 with the count in *pCount, or ERR_READ_TIMEOUT (*pCount left alone when
  // the channel is closed).
  virtual int ReadTimed(uint8_t* pDest, uint32_t nMax, int32_t* pCount, uint32_t nTimeoutMs) = 0;
  // Drops what has been received and not read. Output is kept.
  virtual void Purge() = 0;
  virtual bool IsOpen() = 0;
};
