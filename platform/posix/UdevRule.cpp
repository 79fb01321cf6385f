/*
 * Looks for a udev rule file and words the advice that follows from the result. One search goes
 * through udev's own folders, the other works back from the running program's path to a packaging
 * folder. Both return an empty string when they find nothing, and UdevPermissionAdvice chooses by
 * which string is filled, the installed rule first.
 */
#include "platform/posix/UdevRule.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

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

std::string UdevPermissionAdvice(const std::string& strInstalledRule, const std::string& strSourceRule) {
  // udev applies a new rule to a terminal when it is plugged in again; the
  // rule's access is for the user logged in at the seat, never over ssh.
  if (!strInstalledRule.empty())
    return "replug it; the udev rule " + std::string(RULE_NAME) + " serves only the user at the seat";
  if (!strSourceRule.empty()) return "sudo cp " + strSourceRule + " /etc/udev/rules.d/, then replug the terminal";
  return "install the udev rule " + std::string(UDEV_RULE_PACKAGE_PATH) + ", then replug it";
}
