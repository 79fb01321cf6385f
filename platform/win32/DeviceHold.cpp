#include "platform/DeviceHold.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>

#include "platform/win32/Win32OpenError.h"

namespace {

// The claim is a named kernel object that exists while a handle to it is
// open: created here, never waited on and never owned by a thread, so that
// closing the handle on any thread (a Close on the removal monitor's, say)
// releases it.
class CNamedObjectHold : public CDeviceHold {
 public:
  explicit CNamedObjectHold(HANDLE hObject) : m_hObject(hObject) {}
  ~CNamedObjectHold() override { CloseHandle(m_hObject); }
  CNamedObjectHold(const CNamedObjectHold&) = delete;
  CNamedObjectHold& operator=(const CNamedObjectHold&) = delete;

 private:
  HANDLE m_hObject;
};

// In the global namespace, so that runs in other sessions see the claim too.
constexpr char HOLD_NAME_PREFIX[] = "Global\\brimload-usb-";
// Object names fit in MAX_PATH characters with their terminating zero.
constexpr size_t HOLD_NAME_PATH_MAX = MAX_PATH - sizeof HOLD_NAME_PREFIX;

// The device path as an object name: a backslash would separate namespaces,
// and interface paths differ in letter case only in how they were written.
std::string HoldName(const std::string& strPath) {
  std::string strName;
  uint64_t nHash = 14695981039346656037ull;  // FNV-1a over the whole path
  for (char c : strPath) {
    const char cName = c == '\\' ? '/' : (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    strName.push_back(cName);
    nHash = (nHash ^ static_cast<uint8_t>(cName)) * 1099511628211ull;
  }
  if (strName.size() > HOLD_NAME_PATH_MAX) {
    char szHash[17];
    std::snprintf(szHash, sizeof szHash, "%016llx", static_cast<unsigned long long>(nHash));
    strName.resize(HOLD_NAME_PATH_MAX - 16);
    strName += szHash;
  }
  return HOLD_NAME_PREFIX + strName;
}

}  // namespace

std::unique_ptr<CDeviceHold> HoldDeviceExclusive(const std::string& strPath, CDeviceOpenError& error) {
  // Not initially owned: a mutex is only the kind of named object used here.
  HANDLE hObject = CreateMutexA(nullptr, FALSE, HoldName(strPath).c_str());
  const DWORD nError = GetLastError();
  if (hObject != nullptr && nError == ERROR_ALREADY_EXISTS) {
    CloseHandle(hObject);
    error = Win32OpenError(ERROR_SHARING_VIOLATION);
    return nullptr;
  }
  if (hObject == nullptr) {
    // The object exists, made by another user's run, whose default security
    // lets no other user open it.
    error = Win32OpenError(nError == ERROR_ACCESS_DENIED ? ERROR_SHARING_VIOLATION : nError);
    return nullptr;
  }
  return std::make_unique<CNamedObjectHold>(hObject);
}
