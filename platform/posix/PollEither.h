#pragma once

// What PollEither found: a time-out (0), or the readable descriptors as bits.
constexpr int POLL_TIMEOUT = 0;
constexpr int POLL_FIRST_READY = 1;
constexpr int POLL_SECOND_READY = 2;
constexpr int POLL_FAILED = -1;

// Waits until either descriptor is readable (or has failed) or the time-out
// passes; -1 as a time-out waits without end.
int PollEither(int nFirstFd, int nSecondFd, int nTimeoutMs);
