#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The firmware the host was given (kt7r-sim --expect), against which each
// firmware the terminal stored is compared: on a noisy line the terminal can
// store a damaged block that passed its checksum, and only this shows it.
class CSimExpectedFirmware {
 public:
  // False with the reason in strError when the file cannot be read.
  bool Load(const std::string& strPath, std::string& strError);
  bool IsLoaded() const { return m_bLoaded; }
  // Empty when abStored equals the expected firmware; else what differs.
  std::string Differences(const std::vector<uint8_t>& abStored) const;

 private:
  bool m_bLoaded = false;
  std::vector<uint8_t> m_abExpected;
};
