// The firmware file, read whole before anything is sent: a file that cannot
// be read to its last byte never reaches the terminal in part.

#include <cstdint>
#include <new>
#include <vector>

#include "link/TerminalLink.h"
#include "platform/ConsoleLines.h"
#include "platform/RegularFile.h"
#include "platform/Sha256.h"

namespace {

// False, with the reason on standard error, when the file is no regular file,
// is too long for the length field, does not fit in memory or cannot be read
// to its last byte.
bool ReadWholeFile(const char* pszPath, std::vector<uint8_t>& data) {
  CRegularFile file;
  if (!file.Open(pszPath)) return false;
  if (file.Size() > UINT32_MAX) {
    WriteErrorLine("brimload: %s is too large to send: %llu bytes, at most %lu", pszPath,
                   static_cast<unsigned long long>(file.Size()), static_cast<unsigned long>(UINT32_MAX));
    return false;
  }
  try {
    data.resize(static_cast<size_t>(file.Size()));
  } catch (const std::bad_alloc&) {
    WriteErrorLine("brimload: cannot read %s: out of memory for its %llu bytes", pszPath,
                   static_cast<unsigned long long>(file.Size()));
    return false;
  }
  return file.Read(data.data(), data.size());
}

}  // namespace

int CTerminalLink::DownloadFile(const char* pszPath, std::string* pstrSha256) {
  std::vector<uint8_t> data;
  if (pstrSha256 != nullptr) pstrSha256->clear();
  if (!ReadWholeFile(pszPath, data)) return ERR_FILE_OPEN;
  // Of the very bytes that are sent, whatever happens to the file meanwhile.
  if (pstrSha256 != nullptr) *pstrSha256 = Sha256Hex(data.data(), data.size());
  return m_protocol.DownloadData(data.data(), static_cast<uint32_t>(data.size()));
}
