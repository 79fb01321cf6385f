/*
 * Opens the device of a simulated line as a raw, non-blocking descriptor, moves bytes over it
 * under time limits, and builds frames as byte vectors. The builders are static and need no open
 * line: a frame gets its fixed bytes and fields first and its 16-bit sum last, while the
 * time-stamp record carries no sum. A test opens the line, hands a built frame to Write and
 * compares what Read returns with another built frame. The descriptor is the only state, so Write
 * and Read depend on an Open that succeeded.
 */
#include "support/SimTestHost.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "protocol/Frames.h"

namespace {
// The sum covers every byte already in the vector, so a builder must call this last. It wraps at
// 65536 and goes out low byte first: 1B 02 01 00 02 1B adds up to 0x3B and gains 3B 00.
void AppendSum16(std::vector<uint8_t>& ab) {
  uint16_t nSum = 0;
  for (uint8_t b : ab) nSum = static_cast<uint16_t>(nSum + b);
  ab.push_back(static_cast<uint8_t>(nSum & 0xFF));
  ab.push_back(static_cast<uint8_t>(nSum >> 8));
}
}  // namespace

bool CSimTestHost::Open(const std::string& strPath) {
  Close();
  // O_NONBLOCK leaves the waiting to poll, which has a time limit; O_NOCTTY keeps the line from
  // becoming the process's controlling terminal.
  m_nFd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m_nFd < 0) return false;
  termios raw{};
  // Outside raw mode the terminal driver would echo bytes and translate some, 0x0D and 0x0A among
  // them. A path that is no terminal fails tcgetattr and is used as it is.
  if (tcgetattr(m_nFd, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(m_nFd, TCSANOW, &raw);
  }
  return true;
}

void CSimTestHost::Close() {
  if (m_nFd >= 0) close(m_nFd);
  m_nFd = -1;
}

bool CSimTestHost::Write(const std::vector<uint8_t>& abBytes) {
  size_t nDone = 0;
  while (nDone < abBytes.size()) {
    ssize_t n = write(m_nFd, abBytes.data() + nDone, abBytes.size() - nDone);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      // The 1000 ms apply to one stall, not to the whole write, so a long frame that keeps moving
      // is not cut off.
      pollfd fd{m_nFd, POLLOUT, 0};
      if (poll(&fd, 1, 1000) <= 0) return false;
    } else {
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> CSimTestHost::Read(size_t nCount, int nTimeoutMs) {
  using CClock = std::chrono::steady_clock;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::vector<uint8_t> ab(nCount);
  size_t nGot = 0;
  while (nGot < nCount) {
    // The time left is taken anew from a fixed end, so bytes that trickle in cannot stretch the
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - CClock::now()).count();
    if (left <= 0) break;
    pollfd fd{m_nFd, POLLIN, 0};
    int r = poll(&fd, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = read(m_nFd, ab.data() + nGot, nCount - nGot);
    if (n > 0) {
      nGot += static_cast<size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      break;
    }
  }
  ab.resize(nGot);
  return ab;
}

// A byte that breaks the quiet is consumed, and a later Read will not see it.
bool CSimTestHost::IsQuietFor(int nMs) { return Read(1, nMs).empty(); }

std::vector<uint8_t> CSimTestHost::HeaderFrame(int nCode, uint32_t nLength) {
  std::vector<uint8_t> ab = {0x1B, 0x02, 0x01, 0x00, static_cast<uint8_t>(nCode)};
  // Low byte first: a length of 3000 (0x0BB8) becomes B8 0B 00 00.
  for (int i = 0; i < 4; ++i) ab.push_back(static_cast<uint8_t>(nLength >> (8 * i)));
  ab.push_back(0x02);
  ab.push_back(0x1B);
  AppendSum16(ab);
  return ab;
}

std::vector<uint8_t> CSimTestHost::DataBlock(uint32_t nIndex, const std::vector<uint8_t>& abPayload) {
  std::vector<uint8_t> ab(5 + abPayload.size());
  ab[0] = 0x02;
  for (int i = 0; i < 4; ++i) ab[1 + i] = static_cast<uint8_t>(nIndex >> (8 * i));
  std::copy(abPayload.begin(), abPayload.end(), ab.begin() + 5);
  ab.push_back(0x02);
  AppendSum16(ab);
  return ab;
}

std::vector<uint8_t> CSimTestHost::HeaderReply(int nKind, int nValue) {
  // Kind 1 carries its value inverted: a value of 1 is sent as 0, and 0 as 1. Other kinds send it
  // unchanged.
  const int nByte3 = nKind == 1 ? 1 - nValue : nValue;
  std::vector<uint8_t> ab = {0x1B, 0x02, static_cast<uint8_t>(nKind), static_cast<uint8_t>(nByte3), 0x02, 0x1B};
  AppendSum16(ab);
  return ab;
}

std::vector<uint8_t> CSimTestHost::BlockAck(int nKind, int nValue) {
  std::vector<uint8_t> ab = {0x02, static_cast<uint8_t>(nKind), static_cast<uint8_t>(nValue), 0x02};
  AppendSum16(ab);
  return ab;
}

std::vector<uint8_t> CSimTestHost::TimeStampRecord(const std::string& strDigits) {
  std::vector<uint8_t> ab(1 + strDigits.size());
  ab[0] = 0x08;
  std::copy(strDigits.begin(), strDigits.end(), ab.begin() + 1);
  ab.push_back(0x0D);
  ab.push_back(0x0A);
  return ab;
}

std::vector<uint8_t> CSimTestHost::TerminalHeaderReply(int nStatus, int nResult) {
  std::vector<uint8_t> ab = {0x1B, 0x02, static_cast<uint8_t>(nStatus), static_cast<uint8_t>(nResult), 0x02, 0x1B};
  AppendSum16(ab);
  return ab;
}

std::vector<uint8_t> CSimTestHost::TerminalBlockAck(int nCode, int nStatus) { return BlockAck(nCode, nStatus); }

std::vector<uint8_t> CSimTestHost::TerminalHeaderFrame(int nKind, uint32_t nLength) {
  return HeaderFrame(nKind, nLength);
}

std::vector<uint8_t> SimTestPattern(size_t nCount) {
  std::vector<uint8_t> ab(nCount);
  // Steps of 7 visit every value in each 256 bytes, in an order unlike an index.
  for (size_t i = 0; i < nCount; ++i) ab[i] = static_cast<uint8_t>(i * 7 + 3);
  return ab;
}

std::string SimTestHex(const std::vector<uint8_t>& abBytes) {
  std::string str;
  char sz[4];
  for (uint8_t b : abBytes) {
    std::snprintf(sz, sizeof sz, "%02X", b);
    if (!str.empty()) str += ' ';
    str += sz;
  }
  return str;
}
