#include "sim/tool/SimUsbOptions.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

struct CErrnoName {
  int m_nErrno;
  const char* m_pszName;
};

// The refusals an open of a hidraw node meets.
constexpr CErrnoName SIM_ERRNO_NAMES[] = {
    {EACCES, "EACCES"}, {EPERM, "EPERM"},   {EBUSY, "EBUSY"}, {ENODEV, "ENODEV"},
    {ENOENT, "ENOENT"}, {ENXIO, "ENXIO"},   {EIO, "EIO"},     {EMFILE, "EMFILE"},
    {ENFILE, "ENFILE"}, {ENOMEM, "ENOMEM"}, {EAGAIN, "EAGAIN"},
};

bool ParseInt(const std::string& str, long long nMin, long long nMax, long long& nValue) {
  if (str.empty() || str[0] < '0' || str[0] > '9') return false;
  char* pEnd = nullptr;
  errno = 0;
  nValue = std::strtoll(str.c_str(), &pEnd, 10);
  return errno == 0 && *pEnd == '\0' && nValue >= nMin && nValue <= nMax;
}

// SERIAL@SECONDS, the seconds with up to three decimals.
bool ParseAt(const std::string& str, std::string& strSerial, int& nMs) {
  const size_t nAt = str.find('@');
  if (nAt == std::string::npos) return false;
  strSerial = str.substr(0, nAt);
  const std::string strSeconds = str.substr(nAt + 1);
  if (strSeconds.empty() || strSeconds[0] < '0' || strSeconds[0] > '9') return false;
  char* pEnd = nullptr;
  errno = 0;
  const double dSeconds = std::strtod(strSeconds.c_str(), &pEnd);
  if (errno != 0 || *pEnd != '\0' || dSeconds > 86400) return false;
  nMs = static_cast<int>(dSeconds * 1000 + 0.5);
  return IsSimSerial(strSerial);
}

}  // namespace

bool IsSimUsbOption(const std::string& strOption) {
  return strOption == "--usb-bus" || strOption == "--usb" || strOption == "--for" || strOption == "--report-ms" ||
         strOption == "--plug" || strOption == "--unplug" || strOption == "--unplug-after" ||
         strOption == "--fail-reads-after" || strOption == "--refuse-open" || strOption == "--port" ||
         strOption == "--udev-ms";
}

bool ParseSimUsbOption(const std::string& strOption, const std::string& strValue, const CSimConfig& base,
                       CSimUsbOptions& usb) {
  long long n = 0;
  if (strOption == "--usb-bus") {
    usb.m_strBus = strValue;
    return !strValue.empty();
  }
  if (strOption == "--usb") {
    size_t nFrom = 0;
    for (;;) {
      const size_t nComma = strValue.find(',', nFrom);
      const std::string strSerial = strValue.substr(nFrom, nComma - nFrom);
      if (!IsSimSerial(strSerial)) return false;
      for (const std::string& str : usb.m_serials)
        if (str == strSerial) return false;
      usb.m_serials.push_back(strSerial);
      if (nComma == std::string::npos) return true;
      nFrom = nComma + 1;
    }
  }
  if (strOption == "--for") {
    if (!IsSimSerial(strValue)) return false;
    // The faults of every terminal given so far, then the terminal's own.
    if (usb.m_configs.find(strValue) == usb.m_configs.end()) usb.m_configs[strValue] = base;
    usb.m_strFor = strValue;
    return true;
  }
  if (strOption == "--udev-ms") {
    if (!ParseInt(strValue, 0, 60000, n)) return false;
    usb.m_nUdevMs = static_cast<int>(n);
    return true;
  }
  if (strOption == "--report-ms") {
    if (!ParseInt(strValue, 0, 1000, n)) return false;
    usb.m_nReportMs = static_cast<int>(n);
    return true;
  }
  if (strOption == "--plug" || strOption == "--unplug") {
    CSimUsbScheduled scheduled;
    scheduled.m_bPlug = strOption == "--plug";
    if (!ParseAt(strValue, scheduled.m_strSerial, scheduled.m_nAtMs)) return false;
    usb.m_schedule.push_back(scheduled);
    return true;
  }
  const size_t nColon = strValue.find(':');
  const std::string strSerial = strValue.substr(0, nColon);
  if (nColon == std::string::npos || !IsSimSerial(strSerial)) return false;
  const std::string strRest = strValue.substr(nColon + 1);
  if (strOption == "--port") {
    if (!IsSimPort(strRest)) return false;
    usb.m_ports[strSerial] = strRest;
    return true;
  }
  if (strOption == "--unplug-after" || strOption == "--fail-reads-after") {
    if (!ParseInt(strRest, 0, INT_MAX, n)) return false;
    (strOption == "--unplug-after" ? usb.m_unplugAfter : usb.m_failReadsAfter)[strSerial] = static_cast<int>(n);
    return true;
  }
  // --refuse-open SERIAL:ERRNO[:OPENS]
  const size_t nSecond = strRest.find(':');
  CSimOpenRefusal refusal;
  refusal.m_nErrno = SimErrnoFromName(strRest.substr(0, nSecond));
  if (refusal.m_nErrno == 0) return false;
  if (nSecond != std::string::npos) {
    if (!ParseInt(strRest.substr(nSecond + 1), 0, INT_MAX, n)) return false;
    refusal.m_nOpensAllowed = static_cast<int>(n);
  }
  usb.m_refusals[strSerial] = refusal;
  return true;
}

bool IsSimSerial(const std::string& strSerial) {
  if (strSerial.empty() || strSerial.size() > 126) return false;
  for (char c : strSerial) {
    if (c <= ' ' || c > '~' || c == '/' || c == ',' || c == ':' || c == '@') return false;
  }
  return true;
}

bool IsSimPort(const std::string& strPort) {
  if (strPort.size() > 64) return false;
  for (char c : strPort) {
    if (c <= ' ' || c > '~' || c == '/') return false;
  }
  return true;
}

int SimErrnoFromName(const std::string& strName) {
  for (const CErrnoName& entry : SIM_ERRNO_NAMES)
    if (strName == entry.m_pszName) return entry.m_nErrno;
  long long n = 0;
  return ParseInt(strName, 1, 4095, n) ? static_cast<int>(n) : 0;
}

const char* SimErrnoName(int nErrno) {
  for (const CErrnoName& entry : SIM_ERRNO_NAMES)
    if (nErrno == entry.m_nErrno) return entry.m_pszName;
  return "errno";
}

CSimConfig SimTerminalConfig(const CSimUsbOptions& usb, const CSimConfig& base, const std::string& strSerial) {
  const auto itConfig = usb.m_configs.find(strSerial);
  CSimConfig config = itConfig == usb.m_configs.end() ? base : itConfig->second;
  if (config.m_fnTrace) {
    config.m_fnTrace = [fnTrace = config.m_fnTrace, strSerial](const std::string& strLine) {
      fnTrace(strSerial + ": " + strLine);
    };
  }
  return config;
}
