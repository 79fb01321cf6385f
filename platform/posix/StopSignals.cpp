/*
 * Turns SIGINT, SIGTERM and SIGHUP into events that a thread can wait for. Take blocks them and
 * opens a signalfd for them, with an eventfd beside it. Wait polls both and returns the signal's
 * number, 0 at the time-out, or -1 when woken or on failure. Take belongs before the start of
 * other threads: they inherit the blocked mask, and a thread without it could still be hit by a
 * signal's default action.
 */
#include "platform/StopSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

struct CStopSignals::CState {
  int nSignalFd;
  int nWakeFd;
};

CStopSignals::CStopSignals(std::unique_ptr<CState> pState) : m_pState(std::move(pState)) {}

std::unique_ptr<CStopSignals> CStopSignals::Take() {
  // With SIGPIPE ignored, writing to a pipe or socket whose reader has gone fails with EPIPE
  // instead of ending the program.
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = StopSignalSet();
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return nullptr;
  const int nSignalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  const int nWakeFd = nSignalFd < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (nWakeFd < 0) {
    // Out of descriptors: the signals end the program as they would by default.
    if (nSignalFd >= 0) close(nSignalFd);
    RestoreDefaults();
    return nullptr;
  }
  return std::unique_ptr<CStopSignals>(new CStopSignals(std::make_unique<CState>(CState{nSignalFd, nWakeFd})));
}

// Unblocks the signals in the calling thread only; one that is already pending takes effect at
// once.
void CStopSignals::RestoreDefaults() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

CStopSignals::~CStopSignals() {
  close(m_pState->nSignalFd);
  close(m_pState->nWakeFd);
}

int CStopSignals::Wait(int nTimeoutMs) {
  pollfd fds[2] = {{m_pState->nSignalFd, POLLIN, 0}, {m_pState->nWakeFd, POLLIN, 0}};
  for (;;) {
    const int r = poll(fds, 2, nTimeoutMs);
    // An interrupted poll starts over with the whole nTimeoutMs.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    // A signal before the wake: a program ending by itself must not drop it.
    if (fds[0].revents == 0) return -1;
    signalfd_siginfo info{};
    if (read(m_pState->nSignalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return -1;
    return static_cast<int>(info.ssi_signo);
  }
}

// Wait does not read the eventfd, so a single Wake lasts: later waits return at once too.
void CStopSignals::Wake() {
  const uint64_t nOne = 1;
  [[maybe_unused]] ssize_t n = write(m_pState->nWakeFd, &nOne, sizeof nOne);
}

bool CStopSignals::IsHangUp(int nSignal) { return nSignal == SIGHUP; }

const char* CStopSignals::Name(int nSignal) {
  switch (nSignal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}
