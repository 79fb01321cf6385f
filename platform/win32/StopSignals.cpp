#include "platform/StopSignals.h"

#include "platform/win32/NativeHandle.h"

#include <climits>
#include <deque>
#include <mutex>

namespace {

// The numbers the console's events stand for, as on Linux, so that the exit
// status (128 + the number) is the same.
constexpr int STOP_SIGHUP = 1;
constexpr int STOP_SIGINT = 2;
constexpr int STOP_SIGTERM = 15;

// Leaves the watch thread its time to close the link and remove the package
// after a close event: the system ends the process once the handler returns.
constexpr DWORD STOP_CLOSE_GRACE_MS = 4000;

// What the console control handler received and nobody took yet. Never
// destroyed: the system runs the handler on a thread of its own, which may
// still be inside when the program ends.
struct CSignalQueue {
  std::mutex m_mutex;
  std::deque<int> m_signals;
  HANDLE m_hCount = nullptr;  // semaphore: one count per queued signal
};

CSignalQueue& Queue() {
  static CSignalQueue* pQueue = new CSignalQueue;
  return *pQueue;
}

BOOL WINAPI ConsoleHandler(DWORD nEvent) {
  int nSignal;
  switch (nEvent) {
    case CTRL_C_EVENT: nSignal = STOP_SIGINT; break;
    case CTRL_BREAK_EVENT: nSignal = STOP_SIGTERM; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: nSignal = STOP_SIGHUP; break;
    default: return FALSE;
  }
  CSignalQueue& queue = Queue();
  {
    std::lock_guard lock(queue.m_mutex);
    queue.m_signals.push_back(nSignal);
  }
  ReleaseSemaphore(queue.m_hCount, 1, nullptr);
  if (nSignal == STOP_SIGHUP) Sleep(STOP_CLOSE_GRACE_MS);
  return TRUE;
}

}  // namespace

struct CStopSignals::CState {
  HANDLE hWake;  // manual-reset event: set by Wake
};

CStopSignals::CStopSignals(std::unique_ptr<CState> pState) : m_pState(std::move(pState)) {}

std::unique_ptr<CStopSignals> CStopSignals::Take() {
  CSignalQueue& queue = Queue();
  {
    std::lock_guard lock(queue.m_mutex);
    if (queue.m_hCount == nullptr) queue.m_hCount = CreateSemaphoreA(nullptr, 0, LONG_MAX, nullptr);
    if (queue.m_hCount == nullptr) return nullptr;
    // Signals left from an earlier holder are not this one's.
    while (WaitForSingleObject(queue.m_hCount, 0) == WAIT_OBJECT_0) {
    }
    queue.m_signals.clear();
  }
  HANDLE hWake = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (hWake == nullptr) return nullptr;
  if (!SetConsoleCtrlHandler(ConsoleHandler, TRUE)) {
    CloseHandle(hWake);
    return nullptr;
  }
  return std::unique_ptr<CStopSignals>(new CStopSignals(std::make_unique<CState>(CState{hWake})));
}

void CStopSignals::RestoreDefaults() { SetConsoleCtrlHandler(ConsoleHandler, FALSE); }

CStopSignals::~CStopSignals() {
  RestoreDefaults();
  CloseHandle(m_pState->hWake);
}

int CStopSignals::Wait(int nTimeoutMs) {
  CSignalQueue& queue = Queue();
  // A queued signal first: the wake of a program ending by itself must not
  // drop one that came before it (the system reports the lowest index set).
  HANDLE ah[2] = {queue.m_hCount, m_pState->hWake};
  const DWORD r = WaitForMultipleObjects(2, ah, FALSE, WaitMilliseconds(nTimeoutMs));
  if (r == WAIT_TIMEOUT) return 0;
  if (r != WAIT_OBJECT_0) return -1;
  std::lock_guard lock(queue.m_mutex);
  if (queue.m_signals.empty()) return -1;
  const int nSignal = queue.m_signals.front();
  queue.m_signals.pop_front();
  return nSignal;
}

void CStopSignals::Wake() { SetEvent(m_pState->hWake); }

bool CStopSignals::IsHangUp(int nSignal) { return nSignal == STOP_SIGHUP; }

const char* CStopSignals::Name(int nSignal) {
  switch (nSignal) {
    case STOP_SIGINT: return "SIGINT";
    case STOP_SIGTERM: return "SIGTERM";
    case STOP_SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}
