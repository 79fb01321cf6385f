#pragma once

#include <functional>

struct serial_struct;

// Reads (TIOCGSERIAL) or writes (TIOCSSERIAL) a serial driver's settings the
// way ioctl does: 0, or -1 with errno set. A callable, so that the flag logic
// can be tried without a driver that has these settings.
using FSerialSettingsIo = std::function<int(serial_struct&)>;

enum ELowLatency {
  LOW_LATENCY_SET,          // set here: RestoreSerialLowLatency puts it back at close
  LOW_LATENCY_ALREADY,      // the driver had it on; nothing to put back
  LOW_LATENCY_UNSUPPORTED,  // the driver has no such settings (ENOTTY, EINVAL); nothing changed
  LOW_LATENCY_FAILED,       // the driver refused for another reason, which errno tells; nothing changed
};

// Asks the driver to hand on received bytes at once rather than hold them up
// to its latency timer, which on many USB-serial adapters costs more line
// time than the 6-byte acknowledgement it delays.
ELowLatency SetSerialLowLatency(const FSerialSettingsIo& get, const FSerialSettingsIo& set);

// Clears the flag again after LOW_LATENCY_SET, leaving every other setting as
// the driver has it then. A failure (a device that went away) is ignored.
void RestoreSerialLowLatency(const FSerialSettingsIo& get, const FSerialSettingsIo& set);
