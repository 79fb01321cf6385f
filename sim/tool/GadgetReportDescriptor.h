#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The KT-7R's HID reports as a USB gadget plays them: one vendor-defined input
// and one output report of GADGET_REPORT_LENGTH bytes each, without a report
// id. On the wire and at the gadget's function device a report is those 64
// bytes: byte 0 the payload length, then the payload and filler; the host's
// hidraw node hands over the same 64 bytes, and takes a write of 65, the
// report id 0 first, which its driver strips before the transfer.
constexpr size_t GADGET_REPORT_LENGTH = 64;

// The report descriptor for the gadget's HID function.
std::vector<uint8_t> GadgetReportDescriptor();
