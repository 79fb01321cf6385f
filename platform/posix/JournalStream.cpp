#include "platform/JournalStream.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdlib>

bool IsJournalStream(FILE* pStream) {
  // "DEVICE:INODE", both decimal. Looked at each time: a line is rare, and a
  // stream given to another file since is no longer the journal's.
  const char* pszStream = std::getenv("JOURNAL_STREAM");
  if (pszStream == nullptr || pStream == nullptr) return false;
  uintmax_t nDevice = 0, nInode = 0;
  char cRest = 0;
  if (std::sscanf(pszStream, "%" SCNuMAX ":%" SCNuMAX "%c", &nDevice, &nInode, &cRest) != 2) return false;
  struct stat status {};
  const int nFd = fileno(pStream);
  if (nFd < 0 || fstat(nFd, &status) != 0) return false;
  return static_cast<uintmax_t>(status.st_dev) == nDevice && static_cast<uintmax_t>(status.st_ino) == nInode;
}
