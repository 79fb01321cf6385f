#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "platform/WakeSignal.h"
#include "platform/posix/SerialLowLatency.h"

std::string CSerialPort::DevicePath(int nPort) {
  std::string strVariable = "BRIMLOAD_COM" + std::to_string(nPort);
  const char* pszValue = std::getenv(strVariable.c_str());
  if (pszValue != nullptr && *pszValue != '\0') return pszValue;
  return "/dev/ttyS" + std::to_string(nPort - 1);
}

struct CSerialPort::CState {
  int nFd;
  bool bLowLatencySet;  // by Open, so the destructor puts the driver's setting back
};

CSerialPort::CSerialPort(std::unique_ptr<CState> pState) : m_pState(std::move(pState)) {}

namespace {

// The reason a person can act on: who holds the port, or how to get access.
std::string DescribeOpenFailure(const std::string& strPath, int nError) {
  if (nError == EWOULDBLOCK || nError == EBUSY) return "in use by another program";
  if (nError == EACCES || nError == EPERM) {
    char szReal[PATH_MAX];
    const std::string strDevice = realpath(strPath.c_str(), szReal) != nullptr ? szReal : strPath;
    return "permission denied on " + strDevice +
           "; serial ports belong to the dialout group: sudo adduser $USER dialout, then log in again";
  }
  return std::strerror(nError);
}

FSerialSettingsIo SerialSettingsIo(int nFd, unsigned long nRequest) {
  return [nFd, nRequest](serial_struct& settings) { return ioctl(nFd, nRequest, &settings); };
}

}  // namespace

std::unique_ptr<CSerialPort> CSerialPort::Open(const std::string& strPath, std::string& strReason) {
  int nFd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) {
    strReason = DescribeOpenFailure(strPath, errno);
    return nullptr;
  }
  // Exclusive use: the lock keeps out other cooperating programs (and root,
  // whom TIOCEXCL does not stop); TIOCEXCL keeps out everybody else. A path
  // that is not a terminal fails TIOCEXCL.
  if (flock(nFd, LOCK_EX | LOCK_NB) != 0 || ioctl(nFd, TIOCEXCL) != 0) {
    strReason = DescribeOpenFailure(strPath, errno);
    close(nFd);
    return nullptr;
  }
  // A USB-serial adapter's driver may hold received bytes up to its latency
  // timer, commonly 16 ms: on every acknowledgement that is a sizeable share of
  // the line. Ports without the setting (a pseudo-terminal, many drivers) work
  // as they are.
  const ELowLatency eLowLatency =
      SetSerialLowLatency(SerialSettingsIo(nFd, TIOCGSERIAL), SerialSettingsIo(nFd, TIOCSSERIAL));
  if (eLowLatency == LOW_LATENCY_FAILED) {
    std::fprintf(stderr, "brimload: serial port %s keeps its driver's receive latency: %s\n", strPath.c_str(),
                 std::strerror(errno));
  }
  return std::unique_ptr<CSerialPort>(
      new CSerialPort(std::make_unique<CState>(CState{nFd, eLowLatency == LOW_LATENCY_SET})));
}

CSerialPort::~CSerialPort() {
  if (m_pState->bLowLatencySet) {
    RestoreSerialLowLatency(SerialSettingsIo(m_pState->nFd, TIOCGSERIAL),
                            SerialSettingsIo(m_pState->nFd, TIOCSSERIAL));
  }
  ioctl(m_pState->nFd, TIOCNXCL);
  close(m_pState->nFd);
}

namespace {
speed_t SpeedOf(uint32_t nBaud) {
  switch (nBaud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}
}  // namespace

bool CSerialPort::ConfigureLine(uint32_t nBaud) {
  speed_t nSpeed = SpeedOf(nBaud);
  termios line{};
  if (nSpeed == B0 || tcgetattr(m_pState->nFd, &line) != 0) return false;
  cfmakeraw(&line);
  line.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CREAD | CLOCAL;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, nSpeed) != 0 || cfsetospeed(&line, nSpeed) != 0) return false;
  if (tcsetattr(m_pState->nFd, TCSANOW, &line) != 0) return false;
  // tcsetattr succeeds when any one setting took; read back to be sure all did.
  termios check{};
  if (tcgetattr(m_pState->nFd, &check) != 0) return false;
  return cfgetispeed(&check) == nSpeed && cfgetospeed(&check) == nSpeed &&
         (check.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 && (check.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

void CSerialPort::AssertModemLines() {
  int nLines = TIOCM_DTR | TIOCM_RTS;
  ioctl(m_pState->nFd, TIOCMBIS, &nLines);
}

void CSerialPort::DiscardInput() { tcflush(m_pState->nFd, TCIFLUSH); }

void CSerialPort::DiscardOutput() { tcflush(m_pState->nFd, TCOFLUSH); }

namespace {

enum EReady { READY, WOKEN, HANGUP, TIMEOUT };

EReady WaitFor(int nFd, short nEvents, const CWakeSignal& wake, int nTimeoutMs) {
  pollfd fds[2] = {{nFd, nEvents, 0}, {static_cast<int>(wake.NativeHandle()), POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 2, nTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return HANGUP;
    if (r == 0) return TIMEOUT;
    if (fds[1].revents != 0) return WOKEN;
    // A hung-up line may still be readable: the caller drains what is left.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return HANGUP;
    return READY;
  }
}

}  // namespace

CSerialPort::EIo CSerialPort::Read(uint8_t* pBuffer, size_t nMax, const CWakeSignal& wake, size_t& nRead) {
  nRead = 0;
  const EReady eReady = WaitFor(m_pState->nFd, POLLIN, wake, -1);
  if (eReady == WOKEN) return IO_WOKEN;
  for (;;) {
    const ssize_t n = read(m_pState->nFd, pBuffer, nMax);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      nRead = static_cast<size_t>(n);
      return IO_DONE;
    }
    // With VMIN = VTIME = 0 a terminal reads 0 bytes, not EAGAIN, when nothing
    // is there (also after poll said readable and the input was flushed); a
    // hang-up shows in poll, not here.
    if (eReady == HANGUP || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return IO_GONE;
    return IO_DONE;
  }
}

CSerialPort::EIo CSerialPort::Write(const uint8_t* pBytes, size_t nCount, const CWakeSignal& wake, int nSliceMs,
                                    size_t& nWritten) {
  size_t nDone = 0;
  while (nDone < nCount) {
    const ssize_t n = write(m_pState->nFd, pBytes + nDone, nCount - nDone);
    if (n > 0) {
      nDone += static_cast<size_t>(n);
      nWritten += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IO_GONE;
    switch (WaitFor(m_pState->nFd, POLLOUT, wake, nSliceMs)) {
      case READY: break;
      case WOKEN: return IO_WOKEN;
      case HANGUP: return IO_GONE;
      case TIMEOUT: return IO_TIMEOUT;
    }
  }
  return IO_DONE;
}
