/*
 * Wraps a pipe with close-on-exec ends, collects what is read from it, and can fill it up.
 */
#include "support/HeldPipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

CHeldPipe::CHeldPipe() { m_bValid = pipe2(m_anFds, O_CLOEXEC) == 0; }

CHeldPipe::~CHeldPipe() {
  if (!m_bValid) return;
  close(m_anFds[0]);
  close(m_anFds[1]);
}

// Text stays in m_strRead after a match, so asking again for something already seen succeeds at
// once.
bool CHeldPipe::ReadUntil(const std::string& strText, int nTimeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
  while (m_strRead.find(strText) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{m_anFds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&readable, 1, static_cast<int>(left.count())) <= 0) return false;
    char abChunk[4096];
    const ssize_t n = read(m_anFds[0], abChunk, sizeof abChunk);
    if (n <= 0) return false;
    m_strRead.append(abChunk, static_cast<size_t>(n));
  }
  return true;
}

bool CHeldPipe::Fill() {
  // Opening through /proc makes a new file description; a dup would share O_NONBLOCK with the
  // child's end.
  const int nFd = open(("/proc/self/fd/" + std::to_string(m_anFds[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) return false;
  const std::string strPage(4096, '#');
  while (write(nFd, strPage.data(), strPage.size()) > 0) {
  }
  // A page-sized write fails whole when less room is left, so single bytes take up the remainder.
  while (write(nFd, "#", 1) == 1) {
  }
  const bool bFull = errno == EAGAIN;
  close(nFd);
  return bFull;
}
