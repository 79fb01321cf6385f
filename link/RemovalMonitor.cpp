// The removal monitor of a USB link: after each device change it lists the
// terminals into a list of its own and closes the link when the open
// terminal's description is no longer among them.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "link/TerminalLink.h"
#include "platform/WakeSignal.h"
#include "protocol/Timeouts.h"

bool CTerminalLink::StartMonitor() {
  // Without device-change notification (no udev, say) the link works on
  // without a monitor: an unplugged terminal is then found by the reads and
  // writes that fail, or else shows as answers that do not come.
  std::unique_ptr<CHidChangeWatch> pWatch = m_pBus->WatchChanges();
  if (!pWatch) return true;
  auto pStopSignal = std::make_unique<CWakeSignal>();
  if (!pStopSignal->IsValid()) {
    NoteOpenFailure(std::string("cannot create the removal monitor's stop signal: ") + std::strerror(errno));
    return false;
  }
  try {
    m_hMonitorThread = std::jthread(
        [this, pWatch = std::move(pWatch), pStopSignal = std::move(pStopSignal)](std::stop_token stop) {
          MonitorThread(stop, *pWatch, *pStopSignal);
        });
  } catch (const std::system_error& error) {
    NoteOpenFailure(std::string("cannot start the removal monitor: ") + error.what());
    return false;
  }
  return true;
}

void CTerminalLink::MonitorThread(std::stop_token stop, CHidChangeWatch& watch, CWakeSignal& stopSignal) {
  // Every wait of this thread ends as soon as Close asks it to stop.
  std::stop_callback onStop(stop, [&stopSignal] { stopSignal.Signal(); });
  // Open set the port name before it started this thread, and nothing changes
  // it while this link is open; the copy is what this monitor looks for.
  const std::string strPortName(m_szPortName, strnlen(m_szPortName, PORT_NAME_SIZE));

  std::vector<CTerminalInfo> terminals;
  while (!stop.stop_requested()) {
    const CHidChangeWatch::EWait eWait = watch.WaitForChange(stopSignal, MONITOR_WAIT_MS);
    if (eWait == CHidChangeWatch::WATCH_FAILED) {
      // Never spins: the next pass comes after the usual wait, or the stop.
      stopSignal.Wait(MONITOR_WAIT_MS);
      continue;
    }
    if (eWait != CHidChangeWatch::WATCH_CHANGE) continue;
    // Taken away before the listing: a change during the listing brings another.
    watch.Drain();

    int nMaxDescLen = 0;
    ListTerminals(terminals, nMaxDescLen, stop);
    if (stopSignal.Wait(MONITOR_SETTLE_MS) || stop.stop_requested()) break;
    // A description too long for the port name is compared by the part that
    // the port name holds.
    const bool bPresent = std::any_of(terminals.begin(), terminals.end(), [&](const CTerminalInfo& info) {
      return info.m_strDescription.compare(0, PORT_NAME_SIZE - 1, strPortName) == 0;
    });
    if (!bPresent) {
      CloseFromMonitor(stop);
      // The link is closed now, by this monitor or just before by the run:
      // either way this monitor's work is over.
      break;
    }
  }
}
