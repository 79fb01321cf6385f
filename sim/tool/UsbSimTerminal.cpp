#include "sim/tool/UsbSimTerminal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/Frames.h"
#include "sim/SimBusMessages.h"

namespace {
// The input pump's longest wait for the terminal, so that it sees its stop.
constexpr int SIM_INPUT_SLICE_MS = 20;
// Reports the host may have written ahead of the terminal before its writes wait.
constexpr size_t SIM_OUTPUT_QUEUE_MAX = 1024;
// Longest wait at the end of a session for its last answer to reach the host.
constexpr int SIM_DELIVERY_WAIT_MS = 2000;

bool IsFirmwareHeader(const uint8_t (&abReport)[HID_REPORT_SIZE]) {
  return abReport[1] == HEADER_FRAME_SIZE && abReport[2] == FRAME_ESC && abReport[3] == FRAME_STX &&
         abReport[2 + 4] == CMD_FIRMWARE;
}
}  // namespace

CUsbSimTerminal::CUsbSimTerminal(std::string strSerial, std::string strDevicePath, std::string strPort,
                                 CSimConfig config, int nReportMs, CSimOpenRefusal refusal,
                                 FSessionEnded fnSessionEnded)
    : m_strSerial(std::move(strSerial)),
      m_strDevicePath(std::move(strDevicePath)),
      m_strPort(std::move(strPort)),
      m_reportTime(std::chrono::milliseconds(nReportMs)),
      m_fnSessionEnded(std::move(fnSessionEnded)),
      m_pChannel(std::make_shared<CHidSimChannel>()),
      m_refusal(refusal) {
  // The reports carry the pacing; the terminal's byte stream is not paced again.
  config.m_nBaud = 0;
  m_pSim = std::make_unique<CTerminalSim>(*m_pChannel, std::move(config));
}

CUsbSimTerminal::~CUsbSimTerminal() { Unplug(true); }

bool CUsbSimTerminal::Start(std::string& strError) {
  // A device node of its own, which the host may open and lock as it would a hidraw node.
  const int nFd = open(m_strDevicePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (nFd < 0) {
    strError = "cannot make " + m_strDevicePath + ": " + std::strerror(errno);
    return false;
  }
  close(nFd);
  {
    std::lock_guard lock(m_mutex);
    ApplyRefusalModeLocked();
  }
  m_sessionThread = std::thread(&CUsbSimTerminal::SessionThread, this);
  m_outputThread = std::thread(&CUsbSimTerminal::OutputPump, this);
  m_inputThread = std::thread(&CUsbSimTerminal::InputPump, this);
  return true;
}

void CUsbSimTerminal::ApplyRefusalModeLocked() {
  // A node that refuses for want of permission shows it in its mode, as one
  // without the udev rule does, and as one that udev has not yet given its
  // group and mode (root's alone) does to a user.
  const bool bDenied = !m_bSettled || ((m_refusal.m_nErrno == EACCES || m_refusal.m_nErrno == EPERM) &&
                                       m_refusal.m_nOpensAllowed == 0);
  chmod(m_strDevicePath.c_str(), bDenied ? 0000 : 0666);
}

void CUsbSimTerminal::Settle() {
  std::lock_guard lock(m_mutex);
  if (m_bUnplugged) return;
  m_bSettled = true;
  ApplyRefusalModeLocked();
}

bool CUsbSimTerminal::IsSettled() {
  std::lock_guard lock(m_mutex);
  return m_bSettled;
}

void CUsbSimTerminal::Unplug(bool bStop) {
  std::vector<std::shared_ptr<CBusConnection>> connections;
  {
    std::lock_guard lock(m_mutex);
    if (m_bUnplugged) return;
    m_bUnplugged = true;
    m_bStopped = true;
    connections.swap(m_connections);
    m_output.clear();
  }
  m_cv.notify_all();
  unlink(m_strDevicePath.c_str());
  // Unplugged, a session ends as on a line that went away; stopped, as stopped.
  if (bStop) m_pSim->RequestStop();
  m_pChannel->Unplug();
  for (auto& pConnection : connections) pConnection->Shutdown();
  for (std::thread* pThread : {&m_sessionThread, &m_outputThread, &m_inputThread})
    if (pThread->joinable()) pThread->join();
}

void CUsbSimTerminal::FailHandles() {
  std::vector<std::shared_ptr<CBusConnection>> connections;
  {
    std::lock_guard lock(m_mutex);
    connections.swap(m_connections);
  }
  for (auto& pConnection : connections) pConnection->Shutdown();
}

int CUsbSimTerminal::Open(const std::shared_ptr<CBusConnection>& pConnection) {
  std::lock_guard lock(m_mutex);
  if (m_bUnplugged) return ENODEV;
  if (!m_bSettled) return EACCES;
  if (m_refusal.m_nErrno != 0) {
    if (m_refusal.m_nOpensAllowed == 0) return m_refusal.m_nErrno;
    --m_refusal.m_nOpensAllowed;
    ApplyRefusalModeLocked();
  }
  m_connections.push_back(pConnection);
  return 0;
}

void CUsbSimTerminal::Close(const std::shared_ptr<CBusConnection>& pConnection) {
  std::lock_guard lock(m_mutex);
  std::erase(m_connections, pConnection);
}

void CUsbSimTerminal::QueueOutput(const uint8_t (&abReport)[HID_REPORT_SIZE]) {
  std::unique_lock lock(m_mutex);
  // Bounded: a host that writes far ahead waits, as a full endpoint queue makes it.
  m_cv.wait(lock, [this] { return m_bStopped || m_output.size() < SIM_OUTPUT_QUEUE_MAX; });
  if (m_bStopped) return;
  const CClock::time_point tNow = CClock::now();
  if (IsFirmwareHeader(abReport)) {
    m_tFirmwareHeader = tNow;
    m_bFirmwareHeaderSeen = true;
  }
  CQueued queued;
  m_tOutputEnd = std::max(m_tOutputEnd, tNow) + m_reportTime;
  queued.m_tDue = m_tOutputEnd;
  std::memcpy(queued.m_abReport, abReport, HID_REPORT_SIZE);
  m_output.push_back(queued);
  m_cv.notify_all();
}

void CUsbSimTerminal::OutputPump() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_cv.wait(lock, [this] { return m_bStopped || !m_output.empty(); });
    if (m_bStopped) return;
    const CClock::time_point tDue = m_output.front().m_tDue;
    if (m_cv.wait_until(lock, tDue, [this] { return m_bStopped; })) return;
    CQueued queued = m_output.front();
    m_output.pop_front();
    m_cv.notify_all();
    lock.unlock();
    m_pChannel->HostWriteReport(queued.m_abReport);
    lock.lock();
  }
}

void CUsbSimTerminal::InputPump() {
  uint8_t abReport[HID_REPORT_SIZE];
  for (;;) {
    uint64_t nRequest = 0;
    {
      std::lock_guard lock(m_mutex);
      if (m_bStopped) return;
      nRequest = m_nDeliveryRequest;
    }
    const EHidIo eRead = m_pChannel->HostReadReport(abReport, SIM_INPUT_SLICE_MS);
    if (eRead == HID_IO_FAILED || eRead == HID_IO_GONE) return;
    std::unique_lock lock(m_mutex);
    if (eRead == HID_IO_TIMEOUT) {
      // Empty since before this read began: everything written before the request is delivered.
      m_nEmptyReadFrom = std::max(m_nEmptyReadFrom, nRequest);
      m_cv.notify_all();
      continue;
    }
    m_tInputEnd = std::max(m_tInputEnd, CClock::now()) + m_reportTime;
    if (m_cv.wait_until(lock, m_tInputEnd, [this] { return m_bStopped; })) return;
    // Every open handle gets its own copy, as every reader of a hidraw node does.
    const std::vector<std::shared_ptr<CBusConnection>> connections = m_connections;
    lock.unlock();
    const std::vector<uint8_t> abMessage = CBusWriter(BUS_MSG_INPUT).Bytes(abReport, HID_REPORT_SIZE).Message();
    for (const auto& pConnection : connections) pConnection->Send(abMessage, true);
    lock.lock();
    m_tLastDelivered = CClock::now();
  }
}

bool CUsbSimTerminal::WaitUntilDelivered(int nTimeoutMs) {
  std::unique_lock lock(m_mutex);
  const uint64_t nRequest = ++m_nDeliveryRequest;
  return m_cv.wait_for(lock, std::chrono::milliseconds(nTimeoutMs),
                       [&] { return m_bStopped || m_nEmptyReadFrom >= nRequest; });
}

void CUsbSimTerminal::SessionThread() {
  while (!m_pSim->IsStopRequested()) {
    CSimSessionResult result;
    if (!m_pSim->RunSession(result)) return;
    WaitUntilDelivered(SIM_DELIVERY_WAIT_MS);
    double dFirmwareMs = -1;
    {
      std::lock_guard lock(m_mutex);
      if (m_bFirmwareHeaderSeen && m_tLastDelivered > m_tFirmwareHeader)
        dFirmwareMs = std::chrono::duration<double, std::milli>(m_tLastDelivered - m_tFirmwareHeader).count();
      m_bFirmwareHeaderSeen = false;
    }
    m_fnSessionEnded(*this, result, dFirmwareMs);
    // A hang-up is the terminal leaving the bus; the owner unplugs it.
    if (result.m_bHungUp || result.m_bLineClosed) return;
  }
}
