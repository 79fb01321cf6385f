#include "platform/posix/UdevRule.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <vector>

namespace {

constexpr char RULE_NAME[] = "70-kt7r.rules";

// udev's rule folders, /etc first as udev reads them.
constexpr const char* UDEV_RULE_FOLDERS[] = {"/etc/udev/rules.d/", "/run/udev/rules.d/",
                                             "/usr/local/lib/udev/rules.d/", "/usr/lib/udev/rules.d/",
                                             "/lib/udev/rules.d/"};

// stat follows symbolic links, so a link to a regular file counts. On success info also serves the
// caller's checks of owner and mode.
bool IsRegularFile(const std::string& strPath, struct stat& info) {
  return stat(strPath.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// "/a/b" gives "/a"; "/a", "/" and a name without a slash give "/", so repeated calls stop at the
// root.
std::string Folder(const std::string& strPath) {
  const size_t nSlash = strPath.rfind('/');
  return nSlash == std::string::npos || nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
}

}  // namespace

std::string FindInstalledUdevRule() {
  struct stat info {};
  for (const char* pszFolder : UDEV_RULE_FOLDERS) {
    const std::string strPath = std::string(pszFolder) + RULE_NAME;
    if (IsRegularFile(strPath, info)) return strPath;
  }
  return std::string();
}

std::string FindSourceUdevRule() {
  char szProgram[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  const ssize_t nLength = readlink("/proc/self/exe", szProgram, sizeof szProgram - 1);
  if (nLength <= 0) return std::string();
  const std::string strProgram(szProgram, static_cast<size_t>(nLength));
  // Three steps up: /src/build/rel/brimload gives /src/build/rel, then /src/build, then /src.
  const std::string strSource = Folder(Folder(Folder(strProgram)));
  const std::string strRule = (strSource == "/" ? std::string() : strSource) + "/packaging/" + RULE_NAME;
  struct stat program {};
  struct stat rule {};
  if (stat(strProgram.c_str(), &program) != 0 || !IsRegularFile(strRule, rule)) return std::string();
  if (rule.st_uid != program.st_uid || (rule.st_mode & S_IWOTH) != 0) return std::string();
  char szWorking[PATH_MAX];
  if (getcwd(szWorking, sizeof szWorking) != nullptr) {
    // The closing slash makes only whole folder names match: /src/ is no prefix of
    // /src2/packaging. The root has its slash already.
    const std::string strWorking = std::string(szWorking) + (szWorking[1] == '\0' ? "" : "/");
    if (strRule.compare(0, strWorking.size(), strWorking) == 0) return strRule.substr(strWorking.size());
  }
  return strRule;
}

CNodeAccess ReadNodeAccess(const std::string& strDevice) {
  CNodeAccess node;
  struct stat info {};
  if (stat(strDevice.c_str(), &info) != 0) return node;
  node.m_bFound = true;
  node.m_nMode = info.st_mode & 07777;
  // access(2) with the effective ids reads the ACL the seat's rule adds too;
  // it does not see a device policy, which refuses only the open itself.
  node.m_bAllows = faccessat(AT_FDCWD, strDevice.c_str(), R_OK | W_OK, AT_EACCESS) == 0;
  std::vector<char> buffer(4096);
  struct group entry {};
  struct group* pEntry = nullptr;
  if (getgrgid_r(info.st_gid, &entry, buffer.data(), buffer.size(), &pEntry) == 0 && pEntry != nullptr)
    node.m_strGroup = pEntry->gr_name;
  else
    node.m_strGroup = std::to_string(info.st_gid);
  pEntry = nullptr;
  node.m_bRuleGroupExists =
      getgrnam_r(UDEV_RULE_GROUP, &entry, buffer.data(), buffer.size(), &pEntry) == 0 && pEntry != nullptr;
  return node;
}

std::string UdevPermissionAdvice(const CNodeAccess& node, const std::string& strInstalledRule,
                                 const std::string& strSourceRule) {
  if (node.m_bFound && node.m_bAllows) return "a device policy keeps it out, not its node: check DeviceAllow=";
  // udev applies a new rule to a terminal when it is plugged in again; the
  // rule's access is for the user logged in at the seat, never over ssh, and
  // for the station's group.
  if (!strInstalledRule.empty()) {
    if (node.m_bFound && node.m_bRuleGroupExists && node.m_strGroup != UDEV_RULE_GROUP) {
      char szMode[8];
      std::snprintf(szMode, sizeof szMode, "%04o", node.m_nMode);
      return "the rule " + std::string(RULE_NAME) + " has not applied (group " + node.m_strGroup + ", mode " + szMode +
             "): replug it";
    }
    if (node.m_bRuleGroupExists)
      return "replug it; " + std::string(RULE_NAME) + " serves only the user at the seat and group " + UDEV_RULE_GROUP;
    return "replug it; the udev rule " + std::string(RULE_NAME) + " serves only the user at the seat";
  }
  if (!strSourceRule.empty()) return "sudo cp " + strSourceRule + " /etc/udev/rules.d/, then replug the terminal";
  return "install the udev rule " + std::string(UDEV_RULE_PACKAGE_PATH) + ", then replug it";
}
