#include "platform/win32/SetupDiHidBus.h"

#include <windows.h>
#include "platform/win32/HidSdi.h"
#include <setupapi.h>

#include "platform/win32/HidDevice.h"
#include "platform/win32/RegistryChangeWatch.h"
#include "platform/win32/UsbPortLocation.h"

std::vector<CHidInterface> CSetupDiHidBus::ListInterfaces() {
  std::vector<CHidInterface> interfaces;
  GUID hidGuid{};
  HidD_GetHidGuid(&hidGuid);
  HDEVINFO hDeviceSet = SetupDiGetClassDevsA(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (hDeviceSet == INVALID_HANDLE_VALUE) return interfaces;
  for (DWORD nIndex = 0;; ++nIndex) {
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof interfaceData;
    if (!SetupDiEnumDeviceInterfaces(hDeviceSet, nullptr, &hidGuid, nIndex, &interfaceData)) break;
    DWORD nSize = 0;
    SetupDiGetDeviceInterfaceDetailA(hDeviceSet, &interfaceData, nullptr, 0, &nSize, nullptr);
    if (nSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) continue;
    // Held in DWORDs for the record's alignment.
    std::vector<DWORD> detailBuffer((nSize + sizeof(DWORD) - 1) / sizeof(DWORD));
    auto* pDetail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(detailBuffer.data());
    pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    // The interface's device: the HID collection, whose device node leads to the USB port.
    SP_DEVINFO_DATA deviceData{};
    deviceData.cbSize = sizeof deviceData;
    if (!SetupDiGetDeviceInterfaceDetailA(hDeviceSet, &interfaceData, pDetail, nSize, nullptr, &deviceData)) continue;
    CHidInterface item;
    item.m_strPath = pDetail->DevicePath;
    // An interface whose identifiers cannot be read is listed as no terminal.
    ReadHidListing(item.m_strPath.c_str(), item);
    item.m_strPort = UsbPortLocation(deviceData.DevInst);
    interfaces.push_back(std::move(item));
  }
  SetupDiDestroyDeviceInfoList(hDeviceSet);
  return interfaces;
}

std::unique_ptr<CHidDevice> CSetupDiHidBus::OpenPath(const std::string& strPath, CDeviceOpenError& error) {
  return CWin32HidDevice::Open(strPath.c_str(), error);
}

std::unique_ptr<CDeviceHold> CSetupDiHidBus::HoldExclusive(const std::string& strPath, CDeviceOpenError& error) {
  return HoldDeviceExclusive(strPath, error);
}

std::unique_ptr<CHidChangeWatch> CSetupDiHidBus::WatchChanges() { return CRegistryChangeWatch::Create(); }

CHidBus& SystemHidBus() {
  static CSetupDiHidBus bus;
  return bus;
}
