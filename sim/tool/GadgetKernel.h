#pragma once

#include <string>
#include <vector>

// What kt7r-sim --usb-gadget asks of the Linux kernel beside configfs: the
// dummy host and device controllers (dummy_hcd: one USB bus per controller
// pair, dummy_hcd.N the host's side of dummy_udc.N), the device nodes of the
// gadgets' HID functions, and the host's view of each gadget, all read from
// sysfs. The roots are /sys and /dev; the tests give folders of their own.
class CGadgetKernel {
 public:
  static constexpr const char* DUMMY_UDC_PREFIX = "dummy_udc.";

  explicit CGadgetKernel(std::string strSysRoot = "/sys", std::string strDevRoot = "/dev")
      : m_strSysRoot(std::move(strSysRoot)), m_strDevRoot(std::move(strDevRoot)) {}

  // The dummy UDCs present, by number (dummy_udc.0, dummy_udc.1, ...).
  std::vector<std::string> DummyUdcs() const;
  // The UDC's state as the kernel names it ("not attached", "configured", ...).
  std::string UdcState(const std::string& strUdc) const;
  // The host's hidraw node of the device plugged in through the dummy UDC,
  // and its USB port as udev names the USB device (3-1: bus 3, port 1);
  // false while the host shows none.
  bool HostHidraw(const std::string& strUdc, std::string& strNode, std::string& strPort) const;
  // The device node of a character device by its number, as the kernel names
  // it (/dev/hidg0); empty when sysfs knows no such device.
  std::string CharacterNode(unsigned nMajor, unsigned nMinor) const;

  bool IsModuleLoaded(const std::string& strModule) const;
  // A loaded module's parameter as sysfs shows it; empty when it shows none.
  std::string ModuleParameter(const std::string& strModule, const std::string& strParameter) const;

 private:
  std::string m_strSysRoot;
  std::string m_strDevRoot;
};

// Runs modprobe with the arguments (no shell), waiting at most nTimeoutMs for
// it; false with its exit status or the failure in strError.
bool RunModprobe(const std::vector<std::string>& arguments, int nTimeoutMs, std::string& strError);
