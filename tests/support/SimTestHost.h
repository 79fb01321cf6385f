#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The host's end of a simulated terminal's line, driven by hand in tests: it
// opens the line's device, writes frames built here on their own (not by the
// simulator's code), and reads exactly what comes back.
class CSimTestHost {
 public:
  CSimTestHost() = default;
  ~CSimTestHost() { Close(); }
  CSimTestHost(const CSimTestHost&) = delete;
  CSimTestHost& operator=(const CSimTestHost&) = delete;

  bool Open(const std::string& strPath);
  void Close();
  int Fd() const { return m_nFd; }

  bool Write(const std::vector<uint8_t>& abBytes);
  // Up to nCount bytes: returns when all have come or nTimeoutMs has passed in all.
  std::vector<uint8_t> Read(size_t nCount, int nTimeoutMs = 3000);
  // True when no byte arrives within nMs.
  bool IsQuietFor(int nMs);

  // The host's frames.
  static std::vector<uint8_t> HeaderFrame(int nCode, uint32_t nLength);
  static std::vector<uint8_t> DataBlock(uint32_t nIndex, const std::vector<uint8_t>& abPayload);
  static std::vector<uint8_t> HeaderReply(int nKind, int nValue);
  static std::vector<uint8_t> BlockAck(int nKind, int nValue);
  // The 17-byte time-stamp request record for 14 digits.
  static std::vector<uint8_t> TimeStampRecord(const std::string& strDigits);
  // A terminal's frames, as the host expects them.
  static std::vector<uint8_t> TerminalHeaderReply(int nStatus, int nResult);
  static std::vector<uint8_t> TerminalBlockAck(int nCode, int nStatus);
  static std::vector<uint8_t> TerminalHeaderFrame(int nKind, uint32_t nLength);

 private:
  int m_nFd = -1;
};

// Bytes 0..n-1 of a pattern that holds every byte value.
std::vector<uint8_t> SimTestPattern(size_t nCount);
// "1B 02 ..." for test messages.
std::string SimTestHex(const std::vector<uint8_t>& abBytes);
