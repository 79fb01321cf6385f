#include "platform/win32/RegistryChangeWatch.h"

#include "platform/WakeSignal.h"
#include "platform/win32/NativeHandle.h"

namespace {

// The system's version, read once.
const OSVERSIONINFOA& SystemVersion() {
  static const OSVERSIONINFOA s_version = [] {
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
    GetVersionExA(&version);
    return version;
  }();
  return s_version;
}

}  // namespace

const char* DeviceChangeKey(DWORD nMajorVersion, DWORD nMinorVersion) {
  return nMajorVersion == 6 && nMinorVersion > 1 ? REG_KEY_HIDUSB_ENUM : REG_KEY_DEVICE_CLASSES;
}

const char* SystemDeviceChangeKey() {
  const OSVERSIONINFOA& version = SystemVersion();
  return DeviceChangeKey(version.dwMajorVersion, version.dwMinorVersion);
}

std::unique_ptr<CRegistryChangeWatch> CRegistryChangeWatch::Create() { return Create(SystemDeviceChangeKey()); }

std::unique_ptr<CRegistryChangeWatch> CRegistryChangeWatch::Create(const char* pszKey) {
  HKEY hKey = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS) return nullptr;
  HANDLE hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (hEvent == nullptr) {
    RegCloseKey(hKey);
    return nullptr;
  }
  std::unique_ptr<CRegistryChangeWatch> pWatch(new CRegistryChangeWatch(hKey, hEvent));
  // Armed at once: a change from now on is seen by the first wait.
  pWatch->Arm();
  return pWatch;
}

CRegistryChangeWatch::~CRegistryChangeWatch() {
  // Closing the key ends a notification request still placed.
  RegCloseKey(m_hKey);
  CloseHandle(m_hEvent);
}

bool CRegistryChangeWatch::Arm() {
  m_bArmed = RegNotifyChangeKeyValue(m_hKey, TRUE, REG_NOTIFY_CHANGE_LAST_SET, m_hEvent, TRUE) == ERROR_SUCCESS;
  return m_bArmed;
}

CHidChangeWatch::EWait CRegistryChangeWatch::WaitForChange(const CWakeSignal& stop, int nTimeoutMs) {
  // A request is placed once and fires once: renewed after each change, and
  // here when the last renewal failed.
  if (!m_bArmed && !Arm()) return WATCH_FAILED;
  // The stop first: when both are set, stopping wins.
  HANDLE ah[2] = {AsHandle(stop.NativeHandle()), m_hEvent};
  switch (WaitForMultipleObjects(2, ah, FALSE, WaitMilliseconds(nTimeoutMs))) {
    case WAIT_OBJECT_0: return WATCH_STOPPED;
    case WAIT_OBJECT_0 + 1: return WATCH_CHANGE;
    case WAIT_TIMEOUT: return WATCH_TIMEOUT;
    default: return WATCH_FAILED;
  }
}

std::vector<CHidChange> CRegistryChangeWatch::Drain() {
  // A request that has not fired is still placed. One that has is renewed
  // before the caller lists the devices, so that a change during the listing
  // brings another notification.
  if (WaitForSingleObject(m_hEvent, 0) != WAIT_OBJECT_0) return {};
  ResetEvent(m_hEvent);
  Arm();
  return {CHidChange{}};
}
