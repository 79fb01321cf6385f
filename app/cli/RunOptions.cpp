#include "app/cli/RunOptions.h"

#include <cstring>

#include "app/cli/RunPlan.h"
#include "link/PortKinds.h"
#include "package/Package.h"
#include "platform/FileIdentity.h"

namespace {

constexpr const char* OPTION_END = "--";
constexpr const char* OPTION_PARALLEL = "--parallel";
constexpr const char* OPTION_WATCH = "--watch";
constexpr const char* OPTION_LOG = "--log";
constexpr const char* OPTION_LOG_JOINED = "--log=";

bool IsOption(const char* pszArgument) { return std::strncmp(pszArgument, OPTION_END, 2) == 0; }

// The options that keep their meaning only as the sole argument.
bool IsSoleOption(const char* pszArgument) {
  return std::strcmp(pszArgument, "--help") == 0 || std::strcmp(pszArgument, "--version") == 0 ||
         std::strcmp(pszArgument, "--list") == 0;
}

std::string Rejection(const char* pszReason, const std::string& strArgument) {
  return std::string(pszReason) + " : " + strArgument + "\n";
}

}  // namespace

std::string TakeRunOptions(int argc, char* argv[], CRunOptions& options, std::vector<char*>& arguments) {
  arguments.assign(argv, argv + (argc > 0 ? 1 : 0));
  int nPosition = 1;
  for (; nPosition < argc && IsOption(argv[nPosition]); ++nPosition) {
    const char* pszArgument = argv[nPosition];
    if (std::strcmp(pszArgument, OPTION_END) == 0) {
      ++nPosition;
      break;
    }
    if (std::strcmp(pszArgument, OPTION_PARALLEL) == 0) {
      options.m_bParallel = true;
    } else if (std::strcmp(pszArgument, OPTION_WATCH) == 0) {
      options.m_bWatch = true;
    } else if (std::strcmp(pszArgument, OPTION_LOG) == 0) {
      // The next argument is the file, whatever it looks like, as getopt takes it.
      if (nPosition + 1 >= argc || argv[nPosition + 1][0] == '\0') return Rejection("Missing log file", OPTION_LOG);
      options.m_strLogPath = argv[++nPosition];
    } else if (std::strncmp(pszArgument, OPTION_LOG_JOINED, std::strlen(OPTION_LOG_JOINED)) == 0) {
      const char* pszPath = pszArgument + std::strlen(OPTION_LOG_JOINED);
      if (*pszPath == '\0') return Rejection("Missing log file", OPTION_LOG);
      options.m_strLogPath = pszPath;
    } else if (IsSoleOption(pszArgument)) {
      return Rejection("Option taken only alone", pszArgument);
    } else {
      return Rejection("Unknown option", pszArgument);
    }
  }
  if (options.m_bParallel && options.m_bWatch)
    return Rejection("Options exclude each other", std::string(OPTION_PARALLEL) + " " + OPTION_WATCH);
  arguments.insert(arguments.end(), argv + nPosition, argv + argc);
  return std::string();
}

std::string CheckRunModes(const CRunPlan& plan) {
  const CRunOptions& options = plan.m_options;
  if (!options.m_bParallel && !options.m_bWatch) return std::string();
  const char* pszMode = options.m_bParallel ? OPTION_PARALLEL : OPTION_WATCH;
  // Both reach every USB terminal there is: one port, or one chosen terminal, is not theirs.
  if (plan.m_nPortKind != PORT_USB) return Rejection("Option not for a serial port", pszMode);
  if (!plan.m_strSerial.empty()) return Rejection("Option not with a serial number", pszMode);
  return std::string();
}

std::string CheckLogPath(const CRunPlan& plan) {
  const CRunOptions& options = plan.m_options;
  if (options.m_strLogPath.empty()) return std::string();
  // Appending to a file that is sent would change the firmware under way.
  if (IsSameFile(options.m_strLogPath, plan.m_strFirmware))
    return Rejection("Log file is the firmware", options.m_strLogPath);
  if (plan.m_bPackage) {
    for (const char* pszImage : {PACKAGE_IPL_IMAGE_NAME, PACKAGE_BOOT_IMAGE_NAME}) {
      if (IsSameFile(options.m_strLogPath, plan.m_strFolder + pszImage))
        return Rejection("Log file is an image", options.m_strLogPath);
    }
    if (IsSameFile(options.m_strLogPath, plan.m_strSendPath))
      return Rejection("Log file is the package", options.m_strLogPath);
  }
  return std::string();
}
