#pragma once

#include <cstdint>

class CLocalClock;

// The link's open port, a serial line or a USB terminal, chosen once by Open.
// The reader thread reads it, the main thread writes and purges it, and Wake
// (from Close, on any thread) ends both for good.
class CPort {
 public:
  enum ERead {
    READ_BYTES,  // nRead bytes came (possibly 0: nothing after all)
    READ_WOKEN,  // Wake was called
    READ_GONE,   // the device hung up or failed; nothing more will come
  };

  virtual ~CPort() = default;

  // Blocks until bytes come, Wake is called, or the device is gone.
  virtual ERead Read(uint8_t* pBuffer, uint32_t nMax, uint32_t& nRead) = 0;
  // Writes all nCount bytes and returns how many were written; *pError gets
  // 0, ERR_PORT_CLOSED (woken, or the device failed) or ERR_WRITE_TIMEOUT
  // (the write deadline, read on clock).
  virtual int32_t Write(const uint8_t* pBytes, int32_t nCount, int32_t* pError, CLocalClock& clock) = 0;
  // Drops what was received and not yet read; output is kept.
  virtual void DiscardInput() = 0;
  virtual void Wake() = 0;
  // Blocks until Wake is called: a reader whose device is gone waits here for Close.
  virtual void WaitUntilWoken() = 0;
  // True once a read or write found the device removed (a USB terminal
  // unplugged), not merely failing; safe from any thread.
  virtual bool WasRemoved() const { return false; }
};
