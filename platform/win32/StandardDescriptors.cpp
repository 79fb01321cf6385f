#include "platform/StandardDescriptors.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <initializer_list>

const char NULL_DEVICE_NAME[] = "NUL";

void ReopenClosedStandardDescriptors() {
  // A port or file opened later gets a Win32 handle, never the number of a
  // closed runtime stream, so nothing needs the null device here. The output
  // streams are made binary instead: the program's text leaves byte for byte
  // as on Linux, each line end a single LF (the console shows it as a new
  // line all the same), never turned into CR LF.
  for (FILE* pStream : {stdout, stderr}) {
    const int nFd = _fileno(pStream);
    if (nFd >= 0) _setmode(nFd, _O_BINARY);
  }
}
