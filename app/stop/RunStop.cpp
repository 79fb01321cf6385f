#include "app/stop/RunStop.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/screen/NamedTerminals.h"
#include "package/PackageFile.h"
#include "platform/ConsoleLines.h"
#include "platform/StopSignals.h"
#include "platform/WakeSignal.h"

namespace {

// How long a second signal waits for a package that another thread holds.
constexpr int END_AT_ONCE_WAIT_MS = 500;

// How long an ending waits for its last words: a screen that takes nothing
// (Ctrl-S, a full pipe) never holds it up.
constexpr int END_WORDS_WAIT_MS = 500;

std::string InterruptReason(int nSignal) { return std::string("interrupted by ") + CStopSignals::Name(nSignal); }

// Runs fnWrite on a thread of its own and waits for it at most nWaitMs; the
// caller then ends the process, and with it a write still blocked.
void WriteWithin(std::function<void()> fnWrite, int nWaitMs) {
  struct CState {
    std::mutex mutex;
    std::condition_variable cvWritten;
    bool bWritten = false;
  };
  auto pState = std::make_shared<CState>();
  try {
    std::thread([pState, fnWrite = std::move(fnWrite)] {
      fnWrite();
      std::lock_guard lock(pState->mutex);
      pState->bWritten = true;
      pState->cvWritten.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread: the program ends without its words
  }
  std::unique_lock lock(pState->mutex);
  pState->cvWritten.wait_for(lock, std::chrono::milliseconds(nWaitMs), [&] { return pState->bWritten; });
}

}  // namespace

void CRunStop::Interrupt(int nSignal) {
  {
    // Under the lock, so that a main thread waiting in WaitInterrupted cannot miss it.
    std::lock_guard lock(m_mutexInterrupt);
    m_nInterruptSignal.store(nSignal);
  }
  m_cvInterrupt.notify_all();
}

bool CRunStop::WaitInterrupted(int nTimeoutMs) {
  std::unique_lock lock(m_mutexInterrupt);
  return m_cvInterrupt.wait_for(lock, std::chrono::milliseconds(nTimeoutMs), [this] { return IsInterrupted(); });
}

void CRunStop::SetStationWake(CWakeSignal* pStopWake) {
  std::lock_guard lock(m_mutexStation);
  m_pStationWake = pStopWake;
  if (pStopWake != nullptr) m_nStationStop.store(0);
}

bool CRunStop::RequestStationStop(int nSignal) {
  std::lock_guard lock(m_mutexStation);
  if (m_pStationWake == nullptr) return false;
  m_nStationStop.store(nSignal);
  m_pStationWake->Signal();
  return true;
}

void CRunStop::EndIfInterrupted() {
  const int nSignal = InterruptSignal();
  if (nSignal != 0) EndInterrupted(nSignal, true);
}

void CRunStop::EndInterrupted(int nSignal, bool bFlushOutput) {
  m_mutexEnding.lock();
  EndIfRunEnded(bFlushOutput);
  m_registry.CloseAll();
  // An upgrade whose thread has not written its record by now gets it here:
  // the process does not outlive this function.
  m_registry.RecordEveryUnderWay(InterruptReason(nSignal));
  RemoveBuiltPackage();
  // Everything that counts is done: the words may wait for a screen only so long.
  WriteWithin(
      [nSignal, bFlushOutput] {
        if (bFlushOutput) std::fflush(stdout);
        WriteClosingErrorLine("brimload: interrupted by %s: the transfer was stopped and the link closed",
                              CStopSignals::Name(nSignal));
      },
      END_WORDS_WAIT_MS);
  std::_Exit(128 + nSignal);
}

void CRunStop::SetLogPath(const std::string& strPath) {
  std::lock_guard lock(m_mutexLogPath);
  m_strLogPath = strPath;
}

std::string CRunStop::LogPath() {
  std::lock_guard lock(m_mutexLogPath);
  return m_strLogPath;
}

void CRunStop::EndIfRunEnded(bool bFlushOutput) {
  const int nStatus = m_nRunEnded.load();
  if (nStatus < 0) return;
  // Nothing is under way: the run's own status stands.
  RemoveBuiltPackageWithin(END_AT_ONCE_WAIT_MS);
  if (bFlushOutput) WriteWithin([] { std::fflush(stdout); }, END_WORDS_WAIT_MS);
  std::_Exit(nStatus);
}

void CRunStop::EndAtOnce(int nSignal) {
  EndIfRunEnded(false);
  // The links are not closed: the system releases them with the process, and
  // a Close could wait on a thread that is stuck.
  const std::vector<std::string> cut =
      m_registry.RecordEveryUnderWay(InterruptReason(nSignal) + " a second time, at once");
  RemoveBuiltPackageWithin(END_AT_ONCE_WAIT_MS);
  std::string strLine = std::string("brimload: ") + CStopSignals::Name(nSignal) + " again: ended at once";
  if (!cut.empty()) {
    // Each by name: these terminals hold a part of the firmware and must be upgraded again.
    strLine += "; " + std::to_string(cut.size()) + (cut.size() == 1 ? " upgrade" : " upgrades") +
               " under way recorded as interrupted; upgrade again: " + NamedTerminals(cut, LogPath());
  }
  WriteWithin([strLine] { WriteClosingErrorLine("%s", strLine.c_str()); }, END_WORDS_WAIT_MS);
  std::_Exit(128 + nSignal);
}
