#include "platform/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

const char NULL_DEVICE_NAME[] = "/dev/null";

void ReopenClosedStandardDescriptors() {
  for (int nFd = STDIN_FILENO; nFd <= STDERR_FILENO; ++nFd) {
    if (fcntl(nFd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number, which is nFd itself: the lower ones
    // are open by now.
    const int nNull = open(NULL_DEVICE_NAME, nFd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (nNull >= 0 && nNull != nFd) close(nNull);
  }
}
