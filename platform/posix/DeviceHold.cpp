#include "platform/DeviceHold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// An advisory lock on the device node through a descriptor of its own: the
// lock belongs to this open file description, so the opens of a listing (and
// the device's own descriptors) neither take it nor are stopped by it, while
// another descriptor's claim, in this process or another, is refused.
class CFlockHold : public CDeviceHold {
 public:
  explicit CFlockHold(int nFd) : m_nFd(nFd) {}
  ~CFlockHold() override { close(m_nFd); }
  CFlockHold(const CFlockHold&) = delete;
  CFlockHold& operator=(const CFlockHold&) = delete;

 private:
  int m_nFd;
};

}  // namespace

std::unique_ptr<CDeviceHold> HoldDeviceExclusive(const std::string& strPath, CDeviceOpenError& error) {
  // Read-only and non-blocking: nothing is ever read through this descriptor,
  // and the device keeps at most its small per-descriptor queue for it.
  const int nFd = open(strPath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (nFd < 0) {
    error = {errno, std::strerror(errno)};
    return nullptr;
  }
  if (flock(nFd, LOCK_EX | LOCK_NB) != 0) {
    const int nError = errno == EWOULDBLOCK ? EBUSY : errno;
    close(nFd);
    error = {nError, std::strerror(nError)};
    return nullptr;
  }
  return std::make_unique<CFlockHold>(nFd);
}
