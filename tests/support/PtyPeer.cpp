/*
 * Plays the far end of a serial line over a pseudo-terminal: the constructor publishes the slave's
 * path in an environment variable, the destructor removes it, and the test exchanges bytes through
 * the master. The peer must therefore exist before the variable is looked up, and peers alive
 * together need different ports.
 */
#include "support/PtyPeer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

CPtyPeer::CPtyPeer(int nPort) : m_nPort(nPort) {
  if (!m_pty.Create()) throw std::runtime_error("openpty failed");
  setenv(("BRIMLOAD_COM" + std::to_string(nPort)).c_str(), m_pty.SlavePath().c_str(), 1);
}

CPtyPeer::~CPtyPeer() { unsetenv(("BRIMLOAD_COM" + std::to_string(m_nPort)).c_str()); }

std::vector<uint8_t> CPtyPeer::Read(size_t nCount, int nTimeoutMs) {
  using Clock = std::chrono::steady_clock;
  auto tEnd = Clock::now() + std::chrono::milliseconds(nTimeoutMs);
  std::vector<uint8_t> bytes;
  while (bytes.size() < nCount) {
    // The time left is worked out anew in each round, so bytes that trickle in cannot stretch the
    // total much past nTimeoutMs.
    int nLeft = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - Clock::now()).count());
    if (nLeft <= 0) break;
    pollfd fd{m_pty.MasterFd(), POLLIN, 0};
    if (poll(&fd, 1, nLeft) <= 0) continue;
    uint8_t ab[4096];
    ssize_t n = read(m_pty.MasterFd(), ab, std::min(sizeof ab, nCount - bytes.size()));
    if (n > 0) bytes.insert(bytes.end(), ab, ab + n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
  }
  return bytes;
}

std::vector<uint8_t> CPtyPeer::ReadUntilQuiet(int nQuietMs) {
  std::vector<uint8_t> bytes;
  for (;;) {
    pollfd fd{m_pty.MasterFd(), POLLIN, 0};
    // Each arrival starts the quiet time again, so a line that keeps talking keeps this call
    // going.
    if (poll(&fd, 1, nQuietMs) <= 0) return bytes;
    uint8_t ab[4096];
    ssize_t n = read(m_pty.MasterFd(), ab, sizeof ab);
    if (n <= 0) return bytes;
    bytes.insert(bytes.end(), ab, ab + n);
  }
}

void CPtyPeer::Write(const std::vector<uint8_t>& bytes) {
  size_t nDone = 0;
  while (nDone < bytes.size()) {
    ssize_t n = write(m_pty.MasterFd(), bytes.data() + nDone, bytes.size() - nDone);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("pty write failed");
    // Waits for room, then tries again; there is no overall time limit, so the slave's side must
    // be read.
    pollfd fd{m_pty.MasterFd(), POLLOUT, 0};
    poll(&fd, 1, 100);
  }
}

// Keeps the low eight bits of each value, so -1 becomes 255.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int v : values) bytes.push_back(static_cast<uint8_t>(v));
  return bytes;
}
