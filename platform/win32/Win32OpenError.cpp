/*
 * Turns the code of a failed open into an errno value and a text, both from the same number, so
 * the caller must fetch it before another call replaces it.
 */
#include "platform/win32/Win32OpenError.h"

#include <windows.h>

#include <cerrno>

#include "platform/win32/SystemMessage.h"

namespace {

int ErrnoOf(DWORD nError) {
  switch (nError) {
    case ERROR_ACCESS_DENIED: return EACCES;
    // Held by someone else: 32, a sharing violation, gives EBUSY.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return EBUSY;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES: return ENOMEM;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEV_NOT_EXIST: return ENOENT;
    default: return EIO;
  }
}

}  // namespace

CDeviceOpenError Win32OpenError(uint32_t nError) { return {ErrnoOf(nError), SystemMessage(nError)}; }
