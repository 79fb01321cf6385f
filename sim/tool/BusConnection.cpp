/*
 * Carries whole messages over one packet socket and retries calls that a signal interrupts. The
 * object owns the descriptor until its destructor closes it; Shutdown leaves it open, so a Receive
 * blocked in another thread returns without the number being reused under it.
 */
#include "sim/tool/BusConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "sim/SimBusMessages.h"

CBusConnection::~CBusConnection() { close(m_nFd); }

bool CBusConnection::Receive(std::vector<uint8_t>& abMessage) {
  abMessage.resize(BUS_MSG_MAX);
  for (;;) {
    const ssize_t n = recv(m_nFd, abMessage.data(), abMessage.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the connection, so an empty message would read as one too.
    if (n <= 0) return false;
    abMessage.resize(static_cast<size_t>(n));
    return true;
  }
}

bool CBusConnection::Send(const std::vector<uint8_t>& abMessage, bool bDropWhenFull) {
  const int nFlags = MSG_NOSIGNAL | (bDropWhenFull ? MSG_DONTWAIT : 0);
  for (;;) {
    const ssize_t n = send(m_nFd, abMessage.data(), abMessage.size(), nFlags);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    // Dropped when full: the connection itself is still sound.
    return bDropWhenFull && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void CBusConnection::Shutdown() { shutdown(m_nFd, SHUT_RDWR); }
