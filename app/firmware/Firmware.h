#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/record/UpgradeRecord.h"

struct CRunPlan;

// What every terminal of a run is sent, read once before any terminal is
// contacted and shared, unchanged, by every upgrade of the run: a firmware
// that changes or goes while a station runs cannot reach a terminal in part.
struct CFirmware {
  std::string m_strTyped;     // the firmware file as typed
  std::string m_strSendPath;  // the file read: the firmware, or the package built from it
  bool m_bPackage = false;
  std::vector<uint8_t> m_abBytes;
  std::string m_strSha256;             // of m_abBytes; with digests only
  std::vector<CUpgradeFile> m_images;  // the package's images, from the bytes it joined; with digests only
};

// Reads the plan's file whole (only a regular file, at most 2^32 - 1 bytes).
// bDigests: the SHA-256 of the bytes and of each image the package joined,
// for the upgrade log. Null when it cannot be read, with the reason (without
// the program's name) in strReason; standard error names the file's own
// trouble when the system gives one.
std::shared_ptr<const CFirmware> ReadFirmware(const CRunPlan& plan, bool bDigests, std::string& strReason);
