#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How one terminal's upgrade ended, as the upgrade log names it.
enum EUpgradeOutcome {
  UPGRADE_SUCCESS,      // "success": the terminal took the firmware
  UPGRADE_FAILED,       // "failed": the transfer failed
  UPGRADE_OPEN_FAILED,  // "open_failed": the port or the terminal could not be opened
  UPGRADE_NOT_FOUND,    // "not_found": no terminal of that serial number, or none at all
  UPGRADE_INTERRUPTED,  // "interrupted": a stop signal ended the run
};

// A file of the upgrade: an image that the package joined, or what was sent.
struct CUpgradeFile {
  std::string m_strName;    // as the run knows it (an image's name, the path as typed)
  uint64_t m_nSize = 0;     // bytes
  std::string m_strSha256;  // 64 lowercase hex digits; empty when it could not be read
};

// One terminal's upgrade, filled by the run, one line of the upgrade log.
struct CUpgradeRecord {
  std::string m_strStart;  // ISO 8601 local time with its UTC offset
  std::string m_strEnd;
  std::string m_strVersion;
  std::string m_strHost;
  // The station that upgraded it (--station, else the host's name); a
  // one-shot run is its host's station, so that every record names one.
  std::string m_strStation;

  int32_t m_nPortKind = 0;        // PORT_COM or PORT_USB
  int32_t m_nComPort = 0;         // PORT_COM: the port's number
  std::string m_strDevice;        // the serial device, or the USB terminal's device path
  std::string m_strDescription;   // PORT_USB: product string, "-", serial number
  std::string m_strSerial;        // PORT_USB: the serial number

  std::string m_strFirmware;          // the firmware file as typed
  bool m_bPackage = false;            // a package was built and sent in its place
  std::vector<CUpgradeFile> m_images; // the package's images, in package order
  CUpgradeFile m_sent;                // the file handed to the terminal (its name is not logged)
  uint64_t m_nBlocks = 0;
  uint64_t m_nResends = 0;
  bool m_bTimeStampAnswered = false;

  EUpgradeOutcome m_eOutcome = UPGRADE_FAILED;
  std::string m_strReason;  // what standard error said about the outcome; empty when nothing
};

// The outcome's name in the log: "success", "failed", "open_failed",
// "not_found", "interrupted".
const char* UpgradeOutcomeName(EUpgradeOutcome eOutcome);

// A record of an upgrade that starts now: start time, program version, host
// name and the host's name as the station filled in.
CUpgradeRecord BeginUpgradeRecord();
// Sets the outcome, its reason and the end time (now).
void EndUpgradeRecord(CUpgradeRecord& record, EUpgradeOutcome eOutcome, const std::string& strReason);

// The record as one line of JSON, without a line end. Text that is not valid
// UTF-8 (paths and descriptions are byte strings) has each bad byte replaced
// by U+FFFD, so that every line stays valid JSON.
std::string FormatUpgradeRecord(const CUpgradeRecord& record);
