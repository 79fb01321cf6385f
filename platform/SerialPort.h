#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/PortHandle.h"

// An RS-232 line (or anything that behaves as one: a USB-serial adapter, a
// pseudo-terminal), opened exclusively and non-blocking.
class CSerialPort : public CPortHandle {
 public:
  enum EWait { WAIT_READY, WAIT_WOKEN, WAIT_HANGUP, WAIT_TIMEOUT };

  // The device path of COM port n: $BRIMLOAD_COM<n> when set and not empty,
  // else /dev/ttyS<n-1>.
  static std::string DevicePath(int nPort);

  // Null on failure, with errno's value in nError.
  static std::unique_ptr<CSerialPort> Open(const std::string& strPath, int& nError);
  ~CSerialPort() override;

  // Raw 8N1 at nBaud, receiver on, modem lines ignored, no flow control,
  // reads that return at once. False when the settings are refused.
  bool ConfigureLine(uint32_t nBaud);
  // Asserts DTR and RTS; devices without modem lines refuse, which is ignored.
  void AssertModemLines();
  // Drops what was received and not yet read. Output is never discarded here.
  void DiscardInput();
  // Drops what was handed to the driver and not yet sent: after a write
  // time-out, so that a stale frame never reaches the terminal once the line
  // recovers, and closing does not wait for it to drain.
  void DiscardOutput();

  // Waits until the line is readable (or writable), the wake descriptor is
  // signalled, the line hangs up, or the time-out passes (-1: no time-out).
  // After a hang-up, bytes received before it may still be read.
  EWait WaitReadable(int nWakeFd, int nTimeoutMs);
  EWait WaitWritable(int nWakeFd, int nTimeoutMs);

  // Bytes read or written (0: nothing could move now), or -1 when the line failed.
  ssize_t ReadSome(uint8_t* pBuffer, size_t nMax);
  ssize_t WriteSome(const uint8_t* pBytes, size_t nCount);

  int Fd() const { return m_nFd; }

 private:
  explicit CSerialPort(int nFd) : m_nFd(nFd) {}
  EWait WaitFor(short nEvents, int nWakeFd, int nTimeoutMs);
  int m_nFd;
};
