/*
 * Reads a firmware file into memory and describes in words how a stored firmware departs from it,
 * for the upgrade's summary.
 */
#include "sim/tool/SimExpectedFirmware.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

bool CSimExpectedFirmware::Load(const std::string& strPath, std::string& strError) {
  std::ifstream file(strPath, std::ios::binary);
  if (!file) {
    strError = "cannot read " + strPath + ": " + std::strerror(errno);
    return false;
  }
  // Stream buffer iterators take the bytes as they are; formatted reading would skip those that
  // look like white space.
  m_abExpected.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) {
    strError = "cannot read " + strPath;
    return false;
  }
  m_bLoaded = true;
  return true;
}

// Length and content are judged apart, content over the common length only. With 10 bytes stored,
// 12 expected and a difference at offset 3 the result is "10 bytes, not 12; 1 byte differs, the
// first at offset 3".
std::string CSimExpectedFirmware::Differences(const std::vector<uint8_t>& abStored) const {
  const size_t nCommon = std::min(abStored.size(), m_abExpected.size());
  size_t nDiffering = 0;
  size_t nFirst = nCommon;
  for (size_t i = 0; i < nCommon; ++i) {
    if (abStored[i] == m_abExpected[i]) continue;
    if (nDiffering++ == 0) nFirst = i;
  }
  std::string str;
  if (abStored.size() != m_abExpected.size()) {
    str = std::to_string(abStored.size()) + " bytes, not " + std::to_string(m_abExpected.size());
  }
  if (nDiffering > 0) {
    if (!str.empty()) str += "; ";
    str += std::to_string(nDiffering) + (nDiffering == 1 ? " byte differs" : " bytes differ") +
           ", the first at offset " + std::to_string(nFirst);
  }
  return str;
}
