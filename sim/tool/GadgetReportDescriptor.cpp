#include "sim/tool/GadgetReportDescriptor.h"

std::vector<uint8_t> GadgetReportDescriptor() {
  static_assert(GADGET_REPORT_LENGTH <= 0xFF, "one byte of report count");
  constexpr auto nCount = static_cast<uint8_t>(GADGET_REPORT_LENGTH);
  return {
      0x06, 0x00, 0xFF,  // Usage Page (vendor-defined 0xFF00)
      0x09, 0x01,        // Usage (1)
      0xA1, 0x01,        // Collection (Application)
      0x15, 0x00,        //   Logical Minimum (0)
      0x26, 0xFF, 0x00,  //   Logical Maximum (255)
      0x75, 0x08,        //   Report Size (8 bits)
      0x95, nCount,      //   Report Count (64)
      0x09, 0x01,        //   Usage (1)
      0x81, 0x02,        //   Input (Data, Variable, Absolute)
      0x95, nCount,      //   Report Count (64)
      0x09, 0x01,        //   Usage (1)
      0x91, 0x02,        //   Output (Data, Variable, Absolute)
      0xC0,              // End Collection
  };
}
