#include "sim/tool/GadgetConfigfs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/tool/SysfsFiles.h"

namespace {

std::string Hex4(uint16_t n) {
  char sz[8];
  std::snprintf(sz, sizeof sz, "0x%04x", n);
  return sz;
}

// mkdir, where a folder already there is fine: configfs makes some of the
// gadget's folders itself (strings, configs, functions), a plain folder not.
bool MakeFolder(const std::string& strPath, std::string& strError) {
  if (mkdir(strPath.c_str(), 0755) == 0 || errno == EEXIST) return true;
  strError = "cannot make " + FileError(strPath, errno);
  return false;
}

bool Write(const std::string& strPath, const std::string& strValue, std::string& strError) {
  const int nError = WriteAttribute(strPath, strValue);
  if (nError == 0) return true;
  strError = "cannot write " + FileError(strPath, nError);
  return false;
}

struct CEntry {
  std::string m_strName;
  mode_t m_nMode = 0;
};

std::vector<CEntry> Entries(const std::string& strFolder) {
  std::vector<CEntry> entries;
  DIR* pDir = opendir(strFolder.c_str());
  if (pDir == nullptr) return entries;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName == "." || strName == "..") continue;
    struct stat st {};
    if (lstat((strFolder + "/" + strName).c_str(), &st) == 0) entries.push_back({strName, st.st_mode});
  }
  closedir(pDir);
  return entries;
}

// Takes down what the folder holds, links first, then each folder below
// after its own content. configfs refuses to remove its attributes and the
// folders it made itself (they go with their parent): those refusals are no
// failure; whether the gadget went is told by its folder alone.
void EmptyFolder(const std::string& strFolder) {
  const std::vector<CEntry> entries = Entries(strFolder);
  for (const CEntry& entry : entries)
    if (S_ISLNK(entry.m_nMode)) unlink((strFolder + "/" + entry.m_strName).c_str());
  for (const CEntry& entry : entries) {
    const std::string strPath = strFolder + "/" + entry.m_strName;
    if (S_ISDIR(entry.m_nMode)) {
      EmptyFolder(strPath);
      rmdir(strPath.c_str());
    } else if (S_ISREG(entry.m_nMode)) {
      unlink(strPath.c_str());
    }
  }
}

}  // namespace

std::string CGadgetConfigfs::GadgetName(pid_t nPid, const std::string& strSerial) {
  return GADGET_NAME_PREFIX + std::to_string(nPid) + "." + strSerial;
}

bool CGadgetConfigfs::Create(const std::string& strName, const CGadgetIdentity& identity, std::string& strError) {
  const std::string strGadget = GadgetPath(strName);
  if (mkdir(strGadget.c_str(), 0755) != 0) {
    strError = "cannot make the gadget " + FileError(strGadget, errno);
    return false;
  }
  const std::string strStrings = strGadget + "/strings/" + GADGET_LANGUAGE;
  const std::string strConfig = strGadget + "/configs/" + GADGET_CONFIG;
  const std::string strConfigStrings = strConfig + "/strings/" + GADGET_LANGUAGE;
  const std::string strFunction = strGadget + "/functions/" + GADGET_FUNCTION;
  const bool bMade =
      Write(strGadget + "/idVendor", Hex4(identity.m_nVendorId), strError) &&
      Write(strGadget + "/idProduct", Hex4(identity.m_nProductId), strError) &&
      Write(strGadget + "/bcdDevice", Hex4(identity.m_nRelease), strError) &&
      Write(strGadget + "/bcdUSB", "0x0200", strError) &&
      // The class is the interface's (HID), as a HID device's descriptor has it.
      Write(strGadget + "/bDeviceClass", "0", strError) && MakeFolder(strGadget + "/strings", strError) &&
      MakeFolder(strStrings, strError) && Write(strStrings + "/product", identity.m_strProduct, strError) &&
      Write(strStrings + "/serialnumber", identity.m_strSerial, strError) &&
      MakeFolder(strGadget + "/configs", strError) && MakeFolder(strConfig, strError) &&
      MakeFolder(strConfig + "/strings", strError) && MakeFolder(strConfigStrings, strError) &&
      Write(strConfigStrings + "/configuration", identity.m_strProduct, strError) &&
      Write(strConfig + "/MaxPower", "100", strError) && Write(strConfig + "/bmAttributes", "0x80", strError) &&
      MakeFolder(strGadget + "/functions", strError) && MakeFolder(strFunction, strError) &&
      // No boot protocol, no boot subclass: a vendor-defined device.
      Write(strFunction + "/protocol", "0", strError) && Write(strFunction + "/subclass", "0", strError) &&
      Write(strFunction + "/report_length", std::to_string(identity.m_nReportLength), strError);
  if (!bMade) return false;
  const std::string strDescriptor = strFunction + "/report_desc";
  const int nError = WriteAttribute(strDescriptor, identity.m_abReportDescriptor);
  if (nError != 0) {
    strError = "cannot write " + FileError(strDescriptor, nError);
    return false;
  }
  const std::string strLink = strConfig + "/" + GADGET_FUNCTION;
  if (symlink(strFunction.c_str(), strLink.c_str()) != 0) {
    strError = "cannot link " + FileError(strLink, errno);
    return false;
  }
  return true;
}

int CGadgetConfigfs::Bind(const std::string& strName, const std::string& strUdc, std::string& strError) {
  const std::string strPath = GadgetPath(strName) + "/UDC";
  const int nError = WriteAttribute(strPath, strUdc + "\n");
  if (nError != 0) strError = "cannot bind the gadget to " + strUdc + ": " + FileError(strPath, nError);
  return nError;
}

bool CGadgetConfigfs::Unbind(const std::string& strName, std::string& strError) {
  if (BoundUdc(strName).empty()) return true;
  const std::string strPath = GadgetPath(strName) + "/UDC";
  const int nError = WriteAttribute(strPath, "\n");
  // ENODEV: unbound meanwhile (the UDC went away with its module).
  if (nError == 0 || nError == ENODEV) return true;
  strError = "cannot unbind the gadget: " + FileError(strPath, nError);
  return false;
}

std::string CGadgetConfigfs::BoundUdc(const std::string& strName) const {
  std::string strUdc;
  if (!ReadAttribute(GadgetPath(strName) + "/UDC", strUdc)) return {};
  return strUdc;
}

bool CGadgetConfigfs::FunctionDevice(const std::string& strName, unsigned& nMajor, unsigned& nMinor) const {
  std::string strDev;
  if (!ReadAttribute(GadgetPath(strName) + "/functions/" + GADGET_FUNCTION + "/dev", strDev)) return false;
  char cEnd = 0;
  return std::sscanf(strDev.c_str(), "%u:%u%c", &nMajor, &nMinor, &cEnd) == 2;
}

bool CGadgetConfigfs::Remove(const std::string& strName, std::string& strError) {
  const std::string strGadget = GadgetPath(strName);
  struct stat st {};
  if (lstat(strGadget.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (!S_ISDIR(st.st_mode)) {
    strError = strGadget + " is not a gadget's folder";
    return false;
  }
  if (!Unbind(strName, strError)) return false;
  // The links to the functions go with the configurations, before the
  // functions they name; the strings last.
  for (const char* pszPart : {"os_desc", "configs", "functions", "strings"}) EmptyFolder(strGadget + "/" + pszPart);
  EmptyFolder(strGadget);
  if (rmdir(strGadget.c_str()) == 0 || errno == ENOENT) return true;
  strError = "cannot remove the gadget " + FileError(strGadget, errno);
  return false;
}

std::vector<CLeftGadget> CGadgetConfigfs::FindLeftGadgets(const std::function<bool(pid_t)>& fnIsLive) const {
  std::vector<CLeftGadget> left;
  const std::string strPrefix = GADGET_NAME_PREFIX;
  for (const CEntry& entry : Entries(m_strRoot)) {
    if (!S_ISDIR(entry.m_nMode) || entry.m_strName.rfind(strPrefix, 0) != 0) continue;
    const std::string strRest = entry.m_strName.substr(strPrefix.size());
    char* pEnd = nullptr;
    errno = 0;
    const long nPid = std::strtol(strRest.c_str(), &pEnd, 10);
    if (errno != 0 || pEnd == strRest.c_str() || *pEnd != '.' || nPid <= 0) continue;
    if (!fnIsLive(static_cast<pid_t>(nPid))) left.push_back({entry.m_strName, static_cast<pid_t>(nPid)});
  }
  return left;
}

bool IsLiveSimProcess(pid_t nPid) {
  if (kill(nPid, 0) != 0 && errno == ESRCH) return false;
  std::string strName;
  if (!ReadAttribute("/proc/" + std::to_string(nPid) + "/comm", strName)) return false;
  return strName == "kt7r-sim";
}
