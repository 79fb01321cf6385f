#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CWakeSignal;

// An RS-232 line (or anything that behaves as one: a USB-serial adapter, a
// pseudo-terminal), opened exclusively. One thread may read while another
// writes; a wake signal given to both ends their waits.
class CSerialPort {
 public:
  enum EIo {
    IO_DONE,     // the call did what it could: bytes were read, or all were written
    IO_TIMEOUT,  // a write slice passed with bytes still to go
    IO_WOKEN,    // the wake signal was given
    IO_GONE,     // the line hung up or failed, and nothing is left to read
  };

  // The device path of COM port n.
  static std::string DevicePath(int nPort);

  // Null on failure, with the system's reason in strReason.
  static std::unique_ptr<CSerialPort> Open(const std::string& strPath, std::string& strReason);
  ~CSerialPort();
  CSerialPort(const CSerialPort&) = delete;
  CSerialPort& operator=(const CSerialPort&) = delete;

  // Raw 8N1 at nBaud, receiver on, modem lines ignored, no flow control.
  // False when the settings are refused (read back to be sure).
  bool ConfigureLine(uint32_t nBaud);
  // Asserts DTR and RTS; devices without modem lines refuse, which is ignored.
  void AssertModemLines();
  // Drops what was received and not yet read.
  void DiscardInput();
  // Drops what was handed to the driver and not yet sent: after a write
  // time-out, so that a stale frame never reaches the terminal once the line
  // recovers, and closing does not wait for it to drain.
  void DiscardOutput();

  // Waits for bytes and reads some into pBuffer. IO_DONE with nRead bytes (0
  // when what was announced was flushed meanwhile), IO_WOKEN, or IO_GONE once
  // a hung-up line has nothing more to read.
  EIo Read(uint8_t* pBuffer, size_t nMax, const CWakeSignal& wake, size_t& nRead);
  // Writes what the line takes within a slice of nSliceMs, adding the bytes
  // written to nWritten: IO_DONE when all nCount are written, IO_TIMEOUT when
  // the slice passed with more to go, IO_WOKEN, or IO_GONE.
  EIo Write(const uint8_t* pBytes, size_t nCount, const CWakeSignal& wake, int nSliceMs, size_t& nWritten);

 private:
  struct CState;
  explicit CSerialPort(std::unique_ptr<CState> pState);
  std::unique_ptr<CState> m_pState;
};
