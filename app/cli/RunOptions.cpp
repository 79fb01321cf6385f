#include "app/cli/RunOptions.h"

#include <cstring>

#include "app/cli/CommandHints.h"
#include "app/cli/CommandLine.h"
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
constexpr const char* OPTION_SERIAL = "--serial";
constexpr const char* OPTION_SERIAL_JOINED = "--serial=";
constexpr const char* OPTION_BELL = "--bell";
constexpr const char* OPTION_SERVE = "--serve";
constexpr const char* OPTION_SERVE_JOINED = "--serve=";
constexpr const char* OPTION_FINISH_WITHIN = "--finish-within";
constexpr const char* OPTION_FINISH_WITHIN_JOINED = "--finish-within=";
// A day: a bound beyond it is no bound a service manager would wait out.
constexpr long FINISH_WITHIN_MAX_S = 86400;
constexpr const char* OPTION_SHA256 = "--sha256";
constexpr const char* OPTION_SHA256_JOINED = "--sha256=";
constexpr size_t SHA256_HEX_DIGITS = 64;
constexpr const char* OPTION_STATION = "--station";
constexpr const char* OPTION_STATION_JOINED = "--station=";
constexpr size_t STATION_NAME_MAX = 64;

// Two characters decide, so "--" itself counts as an option, while "-h" or "-COM7" ends the
// options.
bool IsOption(const char* pszArgument) { return std::strncmp(pszArgument, OPTION_END, 2) == 0; }

// The options that keep their meaning only as the sole argument.
bool IsSoleOption(const char* pszArgument) {
  // "--list" and its like get here only when they stand among other words before the firmware
  // file, where TakeRunOptions refuses them by name.
  return std::strcmp(pszArgument, "--help") == 0 || std::strcmp(pszArgument, "--version") == 0 ||
         std::strcmp(pszArgument, "--list") == 0;
}

std::string Rejection(const char* pszReason, const std::string& strArgument) {
  return std::string(pszReason) + " : " + strArgument + "\n";
}

bool StartsWith(const char* pszArgument, const char* pszPrefix) {
  return std::strncmp(pszArgument, pszPrefix, std::strlen(pszPrefix)) == 0;
}

// The value of --serial, as --list shows it or without its '#'.
std::string TakeSerialValue(const char* pszValue, CRunOptions& options) {
  // One leading '#' is dropped, so "#123" and "123" choose the same terminal and a lone "#" counts
  // as missing.
  if (*pszValue == '#') ++pszValue;
  if (*pszValue == '\0') return Rejection("Missing serial number", OPTION_SERIAL);
  options.m_strSerial = pszValue;
  // The longest serial number accepted is 255 characters, the same limit as for '#SERIAL' after
  // the port.
  if (options.m_strSerial.size() >= TEXT_BUFFER_SIZE) return Rejection("Serial number too long", OPTION_SERIAL);
  return std::string();
}

// The value of --serve: [ADDRESS:]PORT, an IPv6 address in brackets. The
// address itself is checked when it is bound.
std::string TakeServeValue(const std::string& strValue, CRunOptions& options) {
  if (strValue.empty()) return Rejection("Missing port", OPTION_SERVE);
  std::string strPort = strValue;
  // The last colon divides address from port: "[::1]:8080" gives "[::1]" and "8080". Without a
  // colon the whole value is the port and the address keeps what it had.
  const size_t nColon = strValue.rfind(':');
  if (nColon != std::string::npos) {
    std::string strAddress = strValue.substr(0, nColon);
    strPort = strValue.substr(nColon + 1);
    // The brackets are stripped here. An address that still holds a colon without them, as in
    // "::1:8080", is refused, because its last group could be meant as part of the address.
    if (strAddress.size() >= 2 && strAddress.front() == '[' && strAddress.back() == ']')
      strAddress = strAddress.substr(1, strAddress.size() - 2);
    else if (strAddress.find(':') != std::string::npos)
      return Rejection("IPv6 address not in brackets", strValue);
    // Catches ":8080" and "[]:8080".
    if (strAddress.empty()) return Rejection("Missing address", strValue);
    options.m_strServeAddress = strAddress == "localhost" ? "127.0.0.1" : strAddress;
  }
  // The order matters: std::stol throws on text without digits or on a value out of range, so it
  // runs only once the text is known to be one to five digits. "65535" passes, "65536" does not,
  // and "0" is allowed.
  if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(strPort) > 65535)
    return Rejection("Invalid port", strValue);
  options.m_nServePort = static_cast<int32_t>(std::stol(strPort));
  return std::string();
}

// The value of --finish-within: whole seconds, 1 to a day.
std::string TakeFinishWithinValue(const std::string& strValue, CRunOptions& options) {
  if (strValue.empty()) return Rejection("Missing seconds", OPTION_FINISH_WITHIN);
  if (strValue.size() > 5 || strValue.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(strValue) < 1 || std::stol(strValue) > FINISH_WITHIN_MAX_S)
    return Rejection("Invalid seconds", strValue);
  options.m_nFinishWithinS = static_cast<int32_t>(std::stol(strValue));
  return std::string();
}

// The value of --sha256: 64 hexadecimal digits in any letter case, kept in
// lower case as the digests are written everywhere else.
std::string TakeSha256Value(const char* pszValue, CRunOptions& options) {
  const std::string strValue(pszValue);
  if (strValue.empty()) return Rejection("Missing SHA-256", OPTION_SHA256);
  if (strValue.size() != SHA256_HEX_DIGITS || strValue.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return Rejection("Invalid SHA-256", strValue);
  options.m_strSha256 = strValue;
  for (char& c : options.m_strSha256) c = c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
  return std::string();
}

std::string TakeStationValue(const std::string& strValue, CRunOptions& options) {
  if (strValue.empty()) return Rejection("Missing station name", OPTION_STATION);
  if (!IsValidStationName(strValue)) return Rejection("Invalid station name", strValue);
  options.m_strStation = strValue;
  return std::string();
}

}  // namespace

bool IsValidStationName(const std::string& strName) {
  if (strName.empty() || strName.size() > STATION_NAME_MAX) return false;
  for (char c : strName) {
    const bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
    if (!bPlain) return false;
  }
  return true;
}

std::string TakeRunOptions(int argc, char* argv[], CRunOptions& options, std::vector<char*>& arguments,
                           std::string& strHint) {
  strHint.clear();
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
    } else if (std::strcmp(pszArgument, OPTION_SERIAL) == 0) {
      if (nPosition + 1 >= argc) return Rejection("Missing serial number", OPTION_SERIAL);
      const std::string strRejection = TakeSerialValue(argv[++nPosition], options);
      if (!strRejection.empty()) return strRejection;
    } else if (StartsWith(pszArgument, OPTION_SERIAL_JOINED)) {
      const std::string strRejection = TakeSerialValue(pszArgument + std::strlen(OPTION_SERIAL_JOINED), options);
      if (!strRejection.empty()) return strRejection;
    } else if (std::strcmp(pszArgument, OPTION_BELL) == 0) {
      options.m_bBell = true;
    } else if (std::strcmp(pszArgument, OPTION_SERVE) == 0) {
      if (nPosition + 1 >= argc) return Rejection("Missing port", OPTION_SERVE);
      const std::string strRejection = TakeServeValue(argv[++nPosition], options);
      if (!strRejection.empty()) return strRejection;
    } else if (StartsWith(pszArgument, OPTION_SERVE_JOINED)) {
      const std::string strRejection = TakeServeValue(pszArgument + std::strlen(OPTION_SERVE_JOINED), options);
      if (!strRejection.empty()) return strRejection;
    } else if (std::strcmp(pszArgument, OPTION_FINISH_WITHIN) == 0) {
      if (nPosition + 1 >= argc) return Rejection("Missing seconds", OPTION_FINISH_WITHIN);
      const std::string strRejection = TakeFinishWithinValue(argv[++nPosition], options);
      if (!strRejection.empty()) return strRejection;
    } else if (StartsWith(pszArgument, OPTION_FINISH_WITHIN_JOINED)) {
      const std::string strRejection =
          TakeFinishWithinValue(pszArgument + std::strlen(OPTION_FINISH_WITHIN_JOINED), options);
      if (!strRejection.empty()) return strRejection;
    } else if (std::strcmp(pszArgument, OPTION_SHA256) == 0) {
      if (nPosition + 1 >= argc) return Rejection("Missing SHA-256", OPTION_SHA256);
      const std::string strRejection = TakeSha256Value(argv[++nPosition], options);
      if (!strRejection.empty()) return strRejection;
    } else if (StartsWith(pszArgument, OPTION_SHA256_JOINED)) {
      const std::string strRejection = TakeSha256Value(pszArgument + std::strlen(OPTION_SHA256_JOINED), options);
      if (!strRejection.empty()) return strRejection;
    } else if (std::strcmp(pszArgument, OPTION_STATION) == 0) {
      if (nPosition + 1 >= argc) return Rejection("Missing station name", OPTION_STATION);
      const std::string strRejection = TakeStationValue(argv[++nPosition], options);
      if (!strRejection.empty()) return strRejection;
    } else if (StartsWith(pszArgument, OPTION_STATION_JOINED)) {
      const std::string strRejection = TakeStationValue(pszArgument + std::strlen(OPTION_STATION_JOINED), options);
      if (!strRejection.empty()) return strRejection;
    } else if (IsSoleOption(pszArgument)) {
      return Rejection("Option taken only alone", pszArgument);
    } else {
      const std::string strSuggestion = SuggestLongOption(pszArgument);
      if (!strSuggestion.empty()) strHint = "did you mean " + strSuggestion + "?";
      return Rejection("Unknown option", pszArgument);
    }
  }
  if (options.m_bParallel && options.m_bWatch)
    return Rejection("Options exclude each other", std::string(OPTION_PARALLEL) + " " + OPTION_WATCH);
  // Both reach every terminal there is; --serial chooses one.
  if (!options.m_strSerial.empty() && (options.m_bParallel || options.m_bWatch))
    return Rejection("Options exclude each other",
                     std::string(options.m_bParallel ? OPTION_PARALLEL : OPTION_WATCH) + " " + OPTION_SERIAL);
  arguments.insert(arguments.end(), argv + nPosition, argv + argc);
  return std::string();
}

std::string CheckRunModes(const CRunPlan& plan) {
  const CRunOptions& options = plan.m_options;
  // The bell tells a person at a USB hub that a terminal needs a look; one
  // serial port's outcome is the run's own.
  if (options.m_bBell && plan.m_nPortKind != PORT_USB) return Rejection("Option not for a serial port", OPTION_BELL);
  // The page is a station's: one terminal's run has its own screen.
  if (options.m_nServePort >= 0 && !options.m_bParallel && !options.m_bWatch)
    return Rejection("Option only with --parallel or --watch", OPTION_SERVE);
  // Only a station lets the upgrades under way finish after a stop signal.
  if (options.m_nFinishWithinS > 0 && !options.m_bParallel && !options.m_bWatch)
    return Rejection("Option only with --parallel or --watch", OPTION_FINISH_WITHIN);
  // A name is a station's: a one-shot run's records carry the host's.
  if (!options.m_strStation.empty() && !options.m_bParallel && !options.m_bWatch)
    return Rejection("Option only with --parallel or --watch", OPTION_STATION);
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
  // Without a package the file sent is the firmware file itself, which the check above covers.
  // With one, the two companion images and the package file must be kept apart from the log as
  // well.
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
