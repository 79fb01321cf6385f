/*
 * Switches one flag in a serial driver's settings by reading the whole structure, changing that
 * flag and writing the structure back, so the other settings return as they were read.
 */
#include "platform/posix/SerialLowLatency.h"

#include <linux/serial.h>

#include <cerrno>

namespace {
// A pseudo-terminal answers ENOTTY; some drivers EINVAL.
ELowLatency RefusedBy(int nError) {
  return nError == ENOTTY || nError == EINVAL ? LOW_LATENCY_UNSUPPORTED : LOW_LATENCY_FAILED;
}
}  // namespace

ELowLatency SetSerialLowLatency(const FSerialSettingsIo& get, const FSerialSettingsIo& set) {
  serial_struct settings{};
  // errno is taken before another call can overwrite it, and it still holds the reason when
  // LOW_LATENCY_FAILED is returned.
  if (get(settings) != 0) return RefusedBy(errno);
  if ((settings.flags & ASYNC_LOW_LATENCY) != 0) return LOW_LATENCY_ALREADY;
  settings.flags |= ASYNC_LOW_LATENCY;
  if (set(settings) != 0) return RefusedBy(errno);
  return LOW_LATENCY_SET;
}

void RestoreSerialLowLatency(const FSerialSettingsIo& get, const FSerialSettingsIo& set) {
  serial_struct settings{};
  if (get(settings) != 0) return;
  settings.flags &= ~ASYNC_LOW_LATENCY;
  set(settings);
}
