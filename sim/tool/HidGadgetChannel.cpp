#include "sim/tool/HidGadgetChannel.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/Frames.h"

namespace {
using CClock = CHidGadgetChannel::CClock;

int MsUntil(CClock::time_point tDeadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(tDeadline - CClock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1'000'000));
}

bool IsFirmwareHeader(const uint8_t* pReport) {
  return pReport[0] == HEADER_FRAME_SIZE && pReport[1] == FRAME_ESC && pReport[2] == FRAME_STX &&
         pReport[1 + 4] == CMD_FIRMWARE;
}
}  // namespace

CHidGadgetChannel::CHidGadgetChannel(int nFd, int nReportMs)
    : m_nFd(nFd), m_reportTime(std::chrono::milliseconds(std::max(nReportMs, 0))) {}

CHidGadgetChannel::~CHidGadgetChannel() {
  if (m_nFd >= 0) close(m_nFd);
}

void CHidGadgetChannel::Unplug() {
  m_bUnplugged.store(true);
  m_unplugged.Signal();
}

CHidGadgetChannel::EWait CHidGadgetChannel::WaitFor(short nEvents, CClock::time_point tDeadline) {
  for (;;) {
    if (m_bUnplugged.load()) return WAIT_GONE;
    pollfd fds[2] = {{m_nFd, nEvents, 0}, {static_cast<int>(m_unplugged.NativeHandle()), POLLIN, 0}};
    const int r = poll(fds, 2, MsUntil(tDeadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return WAIT_GONE;
    }
    if (fds[1].revents & POLLIN) return WAIT_GONE;
    if (fds[0].revents & nEvents) return WAIT_READY;
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WAIT_GONE;
    if (r == 0 || CClock::now() >= tDeadline) return WAIT_TIMEOUT;
  }
}

bool CHidGadgetChannel::PauseUntil(CClock::time_point t) {
  while (CClock::now() < t) {
    if (m_unplugged.Wait(MsUntil(t))) return false;
  }
  return !m_bUnplugged.load();
}

ssize_t CHidGadgetChannel::Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) {
  if (m_bUnplugged.load()) return -1;
  const CClock::time_point tDeadline = CClock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
  while (m_abPending.empty()) {
    // A slow terminal takes the host's next report only once its time has come.
    if (m_tNextIn > CClock::now()) {
      if (!PauseUntil(std::min(m_tNextIn, tDeadline))) return -1;
      if (CClock::now() < m_tNextIn) return 0;
    }
    switch (WaitFor(POLLIN, tDeadline)) {
      case WAIT_GONE: return -1;
      case WAIT_TIMEOUT: return 0;
      case WAIT_READY: break;
    }
    // One read takes one report whole: the buffer holds the longest.
    uint8_t abReport[GADGET_REPORT_LENGTH + 1] = {};
    const ssize_t n = read(m_nFd, abReport, sizeof abReport);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return -1;
    const CClock::time_point tNow = CClock::now();
    m_tNextIn = tNow + m_reportTime;
    // The terminal takes the payload of a well-formed report only.
    const size_t nPayload = abReport[0];
    if (nPayload == 0 || nPayload > GADGET_PAYLOAD_MAX || nPayload + 1 > static_cast<size_t>(n)) continue;
    if (IsFirmwareHeader(abReport)) {
      m_bFirmwareHeader = true;
      m_tFirmwareHeader = tNow;
    }
    m_abPending.insert(m_abPending.end(), abReport + 1, abReport + 1 + nPayload);
  }
  const size_t n = std::min(nMax, m_abPending.size());
  std::copy_n(m_abPending.begin(), n, pBuffer);
  m_abPending.erase(m_abPending.begin(), m_abPending.begin() + static_cast<ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

bool CHidGadgetChannel::Write(const uint8_t* pBytes, size_t nCount) {
  while (nCount > 0) {
    if (!PauseUntil(m_tNextOut)) return false;
    // The function takes the next report once the host has taken the last.
    if (WaitFor(POLLOUT, CClock::now() + std::chrono::milliseconds(GADGET_WRITE_TIMEOUT_MS)) != WAIT_READY)
      return false;
    const size_t nPayload = std::min(nCount, GADGET_PAYLOAD_MAX);
    uint8_t abReport[GADGET_REPORT_LENGTH] = {};
    abReport[0] = static_cast<uint8_t>(nPayload);
    std::memcpy(abReport + 1, pBytes, nPayload);
    const ssize_t n = write(m_nFd, abReport, sizeof abReport);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n != static_cast<ssize_t>(sizeof abReport)) return false;
    m_tNextOut = CClock::now() + m_reportTime;
    pBytes += nPayload;
    nCount -= nPayload;
  }
  return true;
}

bool CHidGadgetChannel::WaitUntilTaken(int nTimeoutMs) {
  if (WaitFor(POLLOUT, CClock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0))) != WAIT_READY)
    return false;
  m_tTaken = CClock::now();
  return true;
}

bool CHidGadgetChannel::TakeFirmwareTimes(CClock::time_point& tHeader, CClock::time_point& tTaken) {
  if (!m_bFirmwareHeader) return false;
  m_bFirmwareHeader = false;
  tHeader = m_tFirmwareHeader;
  tTaken = m_tTaken;
  return true;
}
