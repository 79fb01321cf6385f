#include "sim/tool/GadgetKernel.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/tool/SysfsFiles.h"

extern char** environ;

namespace {

std::vector<std::string> Names(const std::string& strFolder) {
  std::vector<std::string> names;
  DIR* pDir = opendir(strFolder.c_str());
  if (pDir == nullptr) return names;
  while (const dirent* pEntry = readdir(pDir)) {
    const std::string strName = pEntry->d_name;
    if (strName != "." && strName != "..") names.push_back(strName);
  }
  closedir(pDir);
  return names;
}

// The number after the prefix; -1 when the name is not the prefix and a number.
long NumberAfter(const std::string& strName, const std::string& strPrefix) {
  if (strName.rfind(strPrefix, 0) != 0 || strName.size() == strPrefix.size()) return -1;
  char* pEnd = nullptr;
  const long n = std::strtol(strName.c_str() + strPrefix.size(), &pEnd, 10);
  return *pEnd == '\0' && n >= 0 ? n : -1;
}

// The path components of a link's target.
std::vector<std::string> LinkComponents(const std::string& strLink) {
  std::vector<std::string> components;
  char sz[4096];
  const ssize_t n = readlink(strLink.c_str(), sz, sizeof sz - 1);
  if (n <= 0) return components;
  const std::string strTarget(sz, static_cast<size_t>(n));
  size_t nFrom = 0;
  while (nFrom <= strTarget.size()) {
    const size_t nSlash = std::min(strTarget.find('/', nFrom), strTarget.size());
    if (nSlash > nFrom) components.push_back(strTarget.substr(nFrom, nSlash - nFrom));
    nFrom = nSlash + 1;
  }
  return components;
}

}  // namespace

std::vector<std::string> CGadgetKernel::DummyUdcs() const {
  std::vector<std::pair<long, std::string>> numbered;
  for (const std::string& strName : Names(m_strSysRoot + "/class/udc")) {
    const long n = NumberAfter(strName, DUMMY_UDC_PREFIX);
    if (n >= 0) numbered.emplace_back(n, strName);
  }
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::string> udcs;
  for (auto& [n, strName] : numbered) udcs.push_back(std::move(strName));
  return udcs;
}

std::string CGadgetKernel::UdcState(const std::string& strUdc) const {
  std::string strState;
  ReadAttribute(m_strSysRoot + "/class/udc/" + strUdc + "/state", strState);
  return strState;
}

bool CGadgetKernel::HostHidraw(const std::string& strUdc, std::string& strNode, std::string& strPort) const {
  const long nUdc = NumberAfter(strUdc, DUMMY_UDC_PREFIX);
  if (nUdc < 0) return false;
  const std::string strHost = "dummy_hcd." + std::to_string(nUdc);
  // Each hidraw device links to its place in the device tree:
  // .../devices/platform/dummy_hcd.0/usb3/3-1/3-1:1.0/0003:1209:0001.0004/hidraw/hidraw2.
  const std::string strClass = m_strSysRoot + "/class/hidraw";
  for (const std::string& strName : Names(strClass)) {
    const std::vector<std::string> components = LinkComponents(strClass + "/" + strName);
    auto it = std::find(components.begin(), components.end(), strHost);
    // After the host controller: its root hub's bus (usbN), then the device at its port.
    if (it == components.end() || components.end() - it < 3 || it[1].rfind("usb", 0) != 0) continue;
    strNode = m_strDevRoot + "/" + strName;
    strPort = it[2];
    return true;
  }
  return false;
}

std::string CGadgetKernel::CharacterNode(unsigned nMajor, unsigned nMinor) const {
  std::string strEvent;
  const std::string strPath =
      m_strSysRoot + "/dev/char/" + std::to_string(nMajor) + ":" + std::to_string(nMinor) + "/uevent";
  if (!ReadAttribute(strPath, strEvent)) return {};
  size_t nFrom = 0;
  while (nFrom < strEvent.size()) {
    const size_t nEnd = std::min(strEvent.find('\n', nFrom), strEvent.size());
    const std::string strLine = strEvent.substr(nFrom, nEnd - nFrom);
    if (strLine.rfind("DEVNAME=", 0) == 0 && strLine.size() > 8) return m_strDevRoot + "/" + strLine.substr(8);
    nFrom = nEnd + 1;
  }
  return {};
}

bool CGadgetKernel::IsModuleLoaded(const std::string& strModule) const {
  struct stat st {};
  return stat((m_strSysRoot + "/module/" + strModule).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CGadgetKernel::ModuleParameter(const std::string& strModule, const std::string& strParameter) const {
  std::string strValue;
  ReadAttribute(m_strSysRoot + "/module/" + strModule + "/parameters/" + strParameter, strValue);
  return strValue;
}

bool RunModprobe(const std::vector<std::string>& arguments, int nTimeoutMs, std::string& strError) {
  // Where Debian keeps it; root's PATH has both, a user's may have neither.
  const char* pszModprobe = access("/usr/sbin/modprobe", X_OK) == 0 ? "/usr/sbin/modprobe" : "/sbin/modprobe";
  std::vector<std::string> all = {pszModprobe};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& str : all) argv.push_back(str.data());
  argv.push_back(nullptr);
  pid_t nPid = -1;
  const int nSpawn = posix_spawn(&nPid, pszModprobe, nullptr, nullptr, argv.data(), environ);
  std::string strCommand = "modprobe";
  for (const std::string& str : arguments) strCommand += " " + str;
  if (nSpawn != 0) {
    strError = "cannot run " + strCommand + ": " + std::strerror(nSpawn);
    return false;
  }
  // Its end wakes the wait: a descriptor for the process, readable once it has ended.
  // The system call itself: glibc 2.36's header declares its wrapper for C alone.
  const int nPidFd = static_cast<int>(syscall(SYS_pidfd_open, nPid, 0));
  const int nPidFdError = errno;
  int nStatus = 0;
  bool bEnded = false;
  if (nPidFd >= 0) {
    pollfd fd{nPidFd, POLLIN, 0};
    int r;
    do {
      r = poll(&fd, 1, nTimeoutMs);
    } while (r < 0 && errno == EINTR);
    bEnded = r > 0;
    close(nPidFd);
  }
  if (!bEnded) kill(nPid, SIGKILL);
  while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
  }
  if (!bEnded) {
    strError = nPidFd < 0 ? "cannot wait for " + strCommand + ": " + std::strerror(nPidFdError)
                          : strCommand + " did not end within " + std::to_string(nTimeoutMs / 1000) + " s";
    return false;
  }
  if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) return true;
  strError = strCommand + " failed" +
             (WIFEXITED(nStatus) ? " with exit status " + std::to_string(WEXITSTATUS(nStatus))
                                 : " by signal " + std::to_string(WTERMSIG(nStatus)));
  return false;
}
