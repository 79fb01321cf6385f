#include "standin/BusClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "sim/SimBusMessages.h"

int BusConnect(const char* pszWho) {
  const char* pszPath = std::getenv(BUS_SOCKET_VARIABLE);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (pszPath == nullptr || *pszPath == '\0') {
    errno = ENOENT;
    return -1;
  }
  // The terminating zero must fit as well: with Linux's 108-byte sun_path the longest path is 107
  // characters. The strcpy below relies on this check.
  if (std::strlen(pszPath) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::strcpy(address.sun_path, pszPath);
  const int nFd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (nFd < 0) return -1;
  if (connect(nFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      !BusSend(nFd, CBusWriter(BUS_MSG_HELLO)
                        .U16(BUS_PROTOCOL_VERSION)
                        .U32(static_cast<uint32_t>(getpid()))
                        .Text(pszWho)
                        .Message())) {
    // close may change errno, so the reason for the failure is kept across it.
    const int nError = errno;
    close(nFd);
    errno = nError;
    return -1;
  }
  return nFd;
}

bool BusSend(int nFd, const std::vector<uint8_t>& abMessage) {
  for (;;) {
    if (send(nFd, abMessage.data(), abMessage.size(), MSG_NOSIGNAL) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

int BusReceive(int nFd, std::vector<uint8_t>& abMessage, int nTimeoutMs) {
  using CClock = std::chrono::steady_clock;
  const CClock::time_point tEnd = CClock::now() + std::chrono::milliseconds(nTimeoutMs < 0 ? 0 : nTimeoutMs);
  for (;;) {
    int nWaitMs = -1;
    if (nTimeoutMs >= 0) {
      // Rounded up: with 0.4 ms left poll waits 1 ms, where rounding down would give 0 and end the
      // wait early.
      nWaitMs = static_cast<int>(
          std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(tEnd - CClock::now()).count()));
    }
    pollfd fd{nFd, POLLIN, 0};
    const int nReady = poll(&fd, 1, nWaitMs);
    if (nReady < 0 && errno == EINTR) continue;
    if (nReady < 0) return -1;
    if (nReady == 0) return 0;
    // Back to full size for each receive, because a seqpacket socket drops whatever part of a
    // message does not fit.
    abMessage.resize(BUS_MSG_MAX);
    const ssize_t n = recv(nFd, abMessage.data(), abMessage.size(), MSG_DONTWAIT);
    if (n > 0) {
      abMessage.resize(static_cast<size_t>(n));
      return 1;
    }
    // A signal or a false wake-up goes back to poll with the time that is left. A receive of 0
    // bytes means the connection has ended and falls through to -1.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return -1;
  }
}

bool BusList(const char* pszWho, int nTimeoutMs, std::vector<CBusDevice>& devices) {
  devices.clear();
  const int nFd = BusConnect(pszWho);
  if (nFd < 0) return false;
  std::vector<uint8_t> abMessage;
  const bool bListed =
      BusSend(nFd, CBusWriter(BUS_MSG_LIST).Message()) && BusReceive(nFd, abMessage, nTimeoutMs) == 1;
  close(nFd);
  CBusReader reader(abMessage.data(), abMessage.size());
  uint8_t nKind = 0;
  uint16_t nCount = 0;
  if (!bListed || !reader.U8(nKind) || nKind != BUS_MSG_LISTED || !reader.U16(nCount)) {
    errno = EPROTO;
    return false;
  }
  for (uint16_t i = 0; i < nCount; ++i) {
    CBusDevice device;
    uint8_t nSettled = 0;
    if (!reader.Text(device.m_strPath) || !reader.U16(device.m_nVendorId) || !reader.U16(device.m_nProductId) ||
        !reader.U16(device.m_nRelease) || !reader.Wide(device.m_strProduct) || !reader.Wide(device.m_strSerial) ||
        !reader.Text(device.m_strPort) || !reader.U8(nSettled)) {
      errno = EPROTO;
      return false;
    }
    device.m_bSettled = nSettled != 0;
    devices.push_back(std::move(device));
  }
  return true;
}
