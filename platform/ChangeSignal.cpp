#include "platform/ChangeSignal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

CChangeSignal::CChangeSignal() : m_nFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CChangeSignal::~CChangeSignal() {
  if (m_nFd >= 0) close(m_nFd);
}

void CChangeSignal::Raise() {
  const uint64_t nOne = 1;
  [[maybe_unused]] ssize_t n = write(m_nFd, &nOne, sizeof nOne);
}

void CChangeSignal::Clear() {
  // Reading an eventfd takes its whole count and makes it unreadable again.
  uint64_t nCount = 0;
  [[maybe_unused]] ssize_t n = read(m_nFd, &nCount, sizeof nCount);
}
