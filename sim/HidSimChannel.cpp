/*
 * Joins a terminal's byte stream to a host's fixed-size reports through two queues in memory.
 * Write cuts bytes into reports for HostReadReport, and HostWriteReport unpacks reports into bytes
 * for Read. One mutex guards the queues and flags, and one condition variable wakes waiting
 * readers of both sides, which is why changes notify all. Stop affects only the terminal side;
 * Unplug affects both.
 */
#include "sim/HidSimChannel.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

ssize_t CHidSimChannel::Read(uint8_t* pBuffer, size_t nMax, int nTimeoutMs) {
  std::unique_lock lock(m_mutex);
  auto ready = [this] { return m_bUnplugged || m_bStopped || !m_abToTerminal.empty(); };
  m_cvChanged.wait_for(lock, std::chrono::milliseconds(std::max(nTimeoutMs, 0)), ready);
  // Stopping or unplugging wins over bytes still queued. Otherwise an empty queue means the time
  // ran out, and the result is 0.
  if (m_bUnplugged || m_bStopped) return -1;
  size_t n = std::min(nMax, m_abToTerminal.size());
  std::copy_n(m_abToTerminal.begin(), n, pBuffer);
  m_abToTerminal.erase(m_abToTerminal.begin(), m_abToTerminal.begin() + static_cast<ptrdiff_t>(n));
  return static_cast<ssize_t>(n);
}

bool CHidSimChannel::Write(const uint8_t* pBytes, size_t nCount) {
  {
    std::lock_guard lock(m_mutex);
    if (m_bUnplugged || m_bStopped) return false;
    // 130 bytes become reports of 63, 63 and 4. The lock is held throughout, so no other report
    // can slip between them.
    while (nCount > 0) {
      size_t n = std::min(nCount, HID_REPORT_PAYLOAD_MAX);
      CReport report{};
      report[1] = static_cast<uint8_t>(n);
      std::memcpy(report.data() + 2, pBytes, n);
      m_toHost.push_back(report);
      pBytes += n;
      nCount -= n;
    }
  }
  m_cvChanged.notify_all();
  return true;
}

void CHidSimChannel::Stop() {
  {
    std::lock_guard lock(m_mutex);
    m_bStopped = true;
  }
  m_cvChanged.notify_all();
}

EHidIo CHidSimChannel::HostWriteReport(const uint8_t (&abReport)[HID_REPORT_SIZE]) {
  {
    std::lock_guard lock(m_mutex);
    // An unnoticed unplug reports success although the bytes are dropped.
    if (m_bUnplugged) return m_bUnnoticed ? HID_IO_DONE : HID_IO_GONE;
    // Recording comes before the length test, so malformed reports are kept too.
    if (m_bRecording) {
      CReport report;
      std::copy_n(abReport, HID_REPORT_SIZE, report.begin());
      m_recorded.push_back(report);
    }
    // The terminal takes the payload of a well-formed report only.
    size_t n = abReport[1];
    if (n == 0 || n > HID_REPORT_PAYLOAD_MAX) return HID_IO_DONE;
    m_abToTerminal.insert(m_abToTerminal.end(), abReport + 2, abReport + 2 + n);
  }
  m_cvChanged.notify_all();
  return HID_IO_DONE;
}

EHidIo CHidSimChannel::HostReadReport(uint8_t (&abReport)[HID_REPORT_SIZE], int nTimeoutMs) {
  std::unique_lock lock(m_mutex);
  auto ready = [this] { return (m_bUnplugged && !m_bUnnoticed) || !m_toHost.empty(); };
  if (!m_cvChanged.wait_for(lock, std::chrono::milliseconds(std::max(nTimeoutMs, 0)), ready)) return HID_IO_TIMEOUT;
  // Only a noticed unplug gets here: Unplug empties the queue and nothing is queued afterwards, so
  // an unnoticed one times out above.
  if (m_bUnplugged) return HID_IO_GONE;
  std::copy(m_toHost.front().begin(), m_toHost.front().end(), abReport);
  m_toHost.pop_front();
  return HID_IO_DONE;
}

void CHidSimChannel::Unplug(bool bNoticed) {
  {
    std::lock_guard lock(m_mutex);
    m_bUnplugged = true;
    m_bUnnoticed = !bNoticed;
    m_abToTerminal.clear();
    m_toHost.clear();
  }
  m_cvChanged.notify_all();
}

bool CHidSimChannel::IsPlugged() {
  std::lock_guard lock(m_mutex);
  return !m_bUnplugged;
}

bool CHidSimChannel::InjectInputReport(const CReport& report) {
  {
    std::lock_guard lock(m_mutex);
    if (m_bUnplugged) return false;
    m_toHost.push_back(report);
  }
  m_cvChanged.notify_all();
  return true;
}

void CHidSimChannel::RecordOutputReports() {
  std::lock_guard lock(m_mutex);
  m_bRecording = true;
}

std::vector<CHidSimChannel::CReport> CHidSimChannel::TakeOutputReports() {
  std::lock_guard lock(m_mutex);
  // Hands over the reports and leaves an empty list; recording goes on.
  return std::exchange(m_recorded, {});
}
