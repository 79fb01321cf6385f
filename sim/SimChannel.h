#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The terminal simulator's view of its line to the host: a byte stream. A
// serial line gives it directly; a USB terminal cuts it into 65-byte reports.
class CSimChannel {
 public:
  virtual ~CSimChannel() = default;
  // Bytes read (at least 1), 0 when nothing came within the time-out, -1 when
  // the line is gone or the channel was stopped.
  virtual ssize_t Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) = 0;
  // Writes all the bytes; false when the line is gone.
  virtual bool Write(const uint8_t* pBytes, size_t nCount) = 0;
};
