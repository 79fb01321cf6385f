// Lists the machine's HID bus as brimload's own code sees it, one interface a
// line: the device path, a tab, the USB port. Run against the stand-ins of
// hidapi and libudev, it shows what the program finds on the simulated bus.
#include <cstdio>

#include "platform/HidBus.h"

int main() {
  for (const CHidInterface& item : SystemHidBus().ListInterfaces())
    std::printf("%s\t%s\n", item.m_strPath.c_str(), item.m_strPort.c_str());
  return 0;
}
