#include "platform/SerialPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

std::string CSerialPort::DevicePath(int nPort) {
  std::string strVariable = "BRIMLOAD_COM" + std::to_string(nPort);
  const char* pszValue = std::getenv(strVariable.c_str());
  if (pszValue != nullptr && *pszValue != '\0') return pszValue;
  return "/dev/ttyS" + std::to_string(nPort - 1);
}

std::unique_ptr<CSerialPort> CSerialPort::Open(const std::string& strPath, int& nError) {
  int nFd = open(strPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) {
    nError = errno;
    return nullptr;
  }
  // Exclusive use: the lock keeps out other cooperating programs (and root,
  // whom TIOCEXCL does not stop); TIOCEXCL keeps out everybody else. A path
  // that is not a terminal fails TIOCEXCL.
  if (flock(nFd, LOCK_EX | LOCK_NB) != 0 || ioctl(nFd, TIOCEXCL) != 0) {
    nError = errno;
    close(nFd);
    return nullptr;
  }
  return std::unique_ptr<CSerialPort>(new CSerialPort(nFd));
}

CSerialPort::~CSerialPort() {
  ioctl(m_nFd, TIOCNXCL);
  close(m_nFd);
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
  if (nSpeed == B0 || tcgetattr(m_nFd, &line) != 0) return false;
  cfmakeraw(&line);
  line.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK);
  line.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  line.c_cflag |= CS8 | CREAD | CLOCAL;
  line.c_cc[VMIN] = 0;
  line.c_cc[VTIME] = 0;
  if (cfsetispeed(&line, nSpeed) != 0 || cfsetospeed(&line, nSpeed) != 0) return false;
  if (tcsetattr(m_nFd, TCSANOW, &line) != 0) return false;
  // tcsetattr succeeds when any one setting took; read back to be sure all did.
  termios check{};
  if (tcgetattr(m_nFd, &check) != 0) return false;
  return cfgetispeed(&check) == nSpeed && cfgetospeed(&check) == nSpeed &&
         (check.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS)) == CS8 && (check.c_lflag & (ICANON | ECHO | ISIG)) == 0;
}

void CSerialPort::AssertModemLines() {
  int nLines = TIOCM_DTR | TIOCM_RTS;
  ioctl(m_nFd, TIOCMBIS, &nLines);
}

void CSerialPort::DiscardInput() { tcflush(m_nFd, TCIFLUSH); }

void CSerialPort::DiscardOutput() { tcflush(m_nFd, TCOFLUSH); }

CSerialPort::EWait CSerialPort::WaitFor(short nEvents, int nWakeFd, int nTimeoutMs) {
  pollfd fds[2] = {{m_nFd, nEvents, 0}, {nWakeFd, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 2, nTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WAIT_HANGUP;
    if (r == 0) return WAIT_TIMEOUT;
    if (fds[1].revents != 0) return WAIT_WOKEN;
    // A hung-up line may still be readable: the caller drains what is left.
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return WAIT_HANGUP;
    return WAIT_READY;
  }
}

CSerialPort::EWait CSerialPort::WaitReadable(int nWakeFd, int nTimeoutMs) { return WaitFor(POLLIN, nWakeFd, nTimeoutMs); }

CSerialPort::EWait CSerialPort::WaitWritable(int nWakeFd, int nTimeoutMs) {
  return WaitFor(POLLOUT, nWakeFd, nTimeoutMs);
}

ssize_t CSerialPort::ReadSome(uint8_t* pBuffer, size_t nMax) {
  for (;;) {
    ssize_t n = read(m_nFd, pBuffer, nMax);
    // With VMIN = VTIME = 0 a terminal reads 0 bytes, not EAGAIN, when nothing
    // is there (also after poll said readable and the input was flushed); a
    // hang-up shows in poll, not here.
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

ssize_t CSerialPort::WriteSome(const uint8_t* pBytes, size_t nCount) {
  for (;;) {
    ssize_t n = write(m_nFd, pBytes, nCount);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}
