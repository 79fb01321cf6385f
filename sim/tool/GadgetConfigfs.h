#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// A terminal's USB identity and its HID function, as its gadget shows them.
struct CGadgetIdentity {
  uint16_t m_nVendorId = 0;
  uint16_t m_nProductId = 0;
  uint16_t m_nRelease = 0;
  std::string m_strProduct;
  std::string m_strSerial;
  std::vector<uint8_t> m_abReportDescriptor;
  size_t m_nReportLength = 0;
};

// A gadget that a kt7r-sim run made and did not take down (it was killed).
struct CLeftGadget {
  std::string m_strName;
  pid_t m_nPid = 0;
};

// kt7r-sim's USB gadgets in the kernel's configfs (Linux): one gadget per
// terminal, named kt7r-sim.PID.SERIAL after the run that made it, with one
// configuration and one HID function. The root is the gadgets' folder,
// /sys/kernel/config/usb_gadget; the tests give a folder of their own, where
// the same steps leave plain files, folders and links.
//
// Every call is a few writes, links and folder changes, none waits. Errors
// name the path and the system's reason.
class CGadgetConfigfs {
 public:
  static constexpr const char* GADGET_CONFIGFS_ROOT = "/sys/kernel/config/usb_gadget";
  static constexpr const char* GADGET_NAME_PREFIX = "kt7r-sim.";
  // The names of the gadget's parts.
  static constexpr const char* GADGET_CONFIG = "c.1";
  static constexpr const char* GADGET_FUNCTION = "hid.usb0";
  static constexpr const char* GADGET_LANGUAGE = "0x409";  // US English

  explicit CGadgetConfigfs(std::string strRoot = GADGET_CONFIGFS_ROOT) : m_strRoot(std::move(strRoot)) {}

  const std::string& Root() const { return m_strRoot; }
  static std::string GadgetName(pid_t nPid, const std::string& strSerial);

  // Makes the gadget: identity, strings, configuration, HID function and the
  // configuration's link to it; not bound to any UDC. A gadget of the name
  // left there is an error.
  bool Create(const std::string& strName, const CGadgetIdentity& identity, std::string& strError);
  // Binds the gadget to the UDC (plugs the device in): 0, or the errno of the
  // refusal (EBUSY: the UDC serves another gadget) with strError.
  int Bind(const std::string& strName, const std::string& strUdc, std::string& strError);
  // Unbinds it (unplugs it); a gadget bound to none is left as it is.
  bool Unbind(const std::string& strName, std::string& strError);
  // The UDC the gadget is bound to; empty when none.
  std::string BoundUdc(const std::string& strName) const;
  // The HID function's character device number (its attribute dev, MAJOR:MINOR).
  bool FunctionDevice(const std::string& strName, unsigned& nMajor, unsigned& nMinor) const;
  // Unbinds the gadget and takes every part of it down, whatever it holds:
  // links first, then configurations, functions and strings, then the gadget.
  // True once its folder is gone.
  bool Remove(const std::string& strName, std::string& strError);

  // The gadgets of kt7r-sim runs that are no longer alive, by the process in
  // their names: fnIsLive tells whether the process is a live kt7r-sim.
  std::vector<CLeftGadget> FindLeftGadgets(const std::function<bool(pid_t)>& fnIsLive) const;

 private:
  std::string GadgetPath(const std::string& strName) const { return m_strRoot + "/" + strName; }

  std::string m_strRoot;
};

// Whether the process is a kt7r-sim alive now (not merely a process that got its number).
bool IsLiveSimProcess(pid_t nPid);
