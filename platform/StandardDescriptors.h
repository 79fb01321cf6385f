#pragma once

// Gives every closed standard descriptor (input, output, error) the null
// device. Called first thing, before anything else is opened: otherwise the
// next file opened (a serial port, say) would take the free number and
// everything printed would be written into it.
void ReopenClosedStandardDescriptors();

// The null device's name, for a stream that is to read or write nothing.
extern const char NULL_DEVICE_NAME[];
