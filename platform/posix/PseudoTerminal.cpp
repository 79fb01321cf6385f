/*
 * Opens a raw pseudo-terminal pair and holds both descriptors until HangUp, the destructor or the
 * next Create closes them.
 */
#include "platform/posix/PseudoTerminal.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <climits>

CPseudoTerminal::~CPseudoTerminal() { HangUp(); }

bool CPseudoTerminal::Create() {
  HangUp();
  int nMaster = -1;
  int nSlave = -1;
  char szName[PATH_MAX] = {};
  termios raw{};
  cfmakeraw(&raw);
  raw.c_cflag |= CLOCAL | CREAD;
  // With VMIN and VTIME at 0, a read on the slave returns at once, with 0 bytes when nothing is
  // waiting.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (openpty(&nMaster, &nSlave, szName, &raw, nullptr) != 0) return false;
  // openpty applies the settings to the slave; the master has no line discipline of its own.
  fcntl(nMaster, F_SETFD, FD_CLOEXEC);
  fcntl(nSlave, F_SETFD, FD_CLOEXEC);
  fcntl(nMaster, F_SETFL, fcntl(nMaster, F_GETFL) | O_NONBLOCK);
  m_nMasterFd = nMaster;
  m_nSlaveFd = nSlave;
  m_strSlavePath = szName;
  return true;
}

void CPseudoTerminal::HangUp() {
  if (m_nSlaveFd >= 0) close(m_nSlaveFd);
  if (m_nMasterFd >= 0) close(m_nMasterFd);
  // -1 marks an end as closed, so a second HangUp closes nothing.
  m_nSlaveFd = -1;
  m_nMasterFd = -1;
}
