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

// The station's longest wait for a device change; it tests its stop at least
// this often.
constexpr int MONITOR_WAIT_MS = 10000;
// The bus watcher lists the bus at least this often, also where a change
// watch exists: one that opened but hears nothing (no udev daemon) would
// otherwise never tell a removal.
constexpr int WATCHER_RELIST_MS = 3000;
// A listing's pause, once for all the terminals it found new, between their
// open and the reading of their strings.
constexpr int TERMINAL_PAUSE_MS = 200;
