#include "platform/posix/PollEither.h"

#include <poll.h>

#include <cerrno>

int PollEither(int nFirstFd, int nSecondFd, int nTimeoutMs) {
  pollfd afd[2] = {{nFirstFd, POLLIN, 0}, {nSecondFd, POLLIN, 0}};
  int r;
  // An interrupted wait starts over with the whole time-out: signals are rare
  // here, and the callers' time-outs are upper bounds, not deadlines.
  do {
    r = poll(afd, 2, nTimeoutMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return POLL_FAILED;
  if (r == 0) return POLL_TIMEOUT;
  int nReady = 0;
  if (afd[0].revents != 0) nReady |= POLL_FIRST_READY;
  if (afd[1].revents != 0) nReady |= POLL_SECOND_READY;
  return nReady;
}
