// Temporary: the USB side of the link lands separately and replaces this file.
#include "link/TerminalLink.h"

namespace {
class CNoHidBus : public CHidBus {
 public:
  std::vector<CHidInterface> ListInterfaces() override { return {}; }
  std::unique_ptr<CHidDevice> OpenPath(const std::string&) override { return nullptr; }
  std::unique_ptr<CHidChangeWatch> WatchChanges() override { return nullptr; }
};
}  // namespace

CHidBus& SystemHidBus() {
  static CNoHidBus s_bus;
  return s_bus;
}

int CTerminalLink::OpenUsb(int, std::string&) { return ERR_NO_TERMINAL; }
void CTerminalLink::StartMonitor() {}
