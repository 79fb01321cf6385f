#pragma once

#include <string>
#include <vector>

#include "app/UpgradeRecord.h"

// What every terminal of a run is sent, taken once for the run from the
// command line's results: the file, the time stamp, and for the upgrade log
// the images that the package joined.
struct CRunFirmware {
  std::string m_strSendPath;   // the file to send: the firmware, or the package built from it
  std::string m_strTyped;      // the firmware file as typed
  bool m_bPackage = false;     // the package is sent in the firmware's place
  std::vector<CUpgradeFile> m_images;  // the package's images (with bDigests only)
  std::string m_strTimeStamp;  // the local time, 14 digits, for every terminal of the run
};

// From the command-line globals, the time stamp taken now. bDigests: the
// images are read for their sizes and SHA-256 (for the upgrade log).
CRunFirmware TakeRunFirmware(bool bDigests);
