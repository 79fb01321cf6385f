#pragma once

#include <cstdint>

// Every time-out of the protocol and the link, in one place.

// How long a read of a frame waits for the next byte.
constexpr uint32_t READ_TIMEOUT_MS = 3000;

// Seconds a pending serial write may wait, counted on the local clock.
constexpr uint16_t WRITE_DEADLINE_SECONDS = 5;
// A pending serial write looks at the clock (and a USB read at its stop) at
// least this often.
constexpr int WRITE_SLICE_MS = 100;
constexpr int USB_READ_SLICE_MS = 100;

// The removal monitor's longest wait for a device change; it tests its stop
// at least this often.
constexpr int MONITOR_WAIT_MS = 10000;
// The monitor's pause after a listing, before it looks for the open terminal.
constexpr int MONITOR_SETTLE_MS = 500;
// The listing's pause before the strings of each terminal found are read.
constexpr int TERMINAL_PAUSE_MS = 200;
