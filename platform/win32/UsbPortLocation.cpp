#include "platform/win32/UsbPortLocation.h"

#include <cwchar>
#include <vector>

namespace {

// A string property of the device node, false when it has none.
bool ReadStringProperty(DEVINST node, ULONG nProperty, std::wstring& strValue) {
  ULONG nType = 0;
  ULONG nBytes = 0;
  CONFIGRET nResult = CM_Get_DevNode_Registry_PropertyW(node, nProperty, &nType, nullptr, &nBytes, 0);
  if (nResult != CR_BUFFER_SMALL || nBytes == 0) return false;
  // One unit more: a stored string need not be terminated.
  std::vector<wchar_t> buffer(nBytes / sizeof(wchar_t) + 1, L'\0');
  nResult = CM_Get_DevNode_Registry_PropertyW(node, nProperty, &nType, buffer.data(), &nBytes, 0);
  if (nResult != CR_SUCCESS || nType != REG_SZ) return false;
  strValue.assign(buffer.data());
  return true;
}

bool IsUsbNode(DEVINST node) {
  std::wstring strEnumerator;
  return ReadStringProperty(node, CM_DRP_ENUMERATOR_NAME, strEnumerator) &&
         CompareStringOrdinal(strEnumerator.c_str(), -1, L"USB", -1, TRUE) == CSTR_EQUAL;
}

// One interface of a composite device: its instance identifier names the
// interface (USB\VID_v&PID_p&MI_nn\...), and the composite device is its parent.
bool IsCompositeInterface(DEVINST node) {
  wchar_t awId[MAX_DEVICE_ID_LEN + 1] = {};
  if (CM_Get_Device_IDW(node, awId, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return false;
  return std::wcsstr(awId, L"&MI_") != nullptr;
}

}  // namespace

std::string UsbPortLocation(DEVINST hidCollection) {
  // Never further than the USB device: its own parent is a hub, whose
  // location is the hub's port, not the terminal's.
  DEVINST node = 0;
  if (CM_Get_Parent(&node, hidCollection, 0) != CR_SUCCESS || !IsUsbNode(node)) return {};
  if (IsCompositeInterface(node) && (CM_Get_Parent(&node, node, 0) != CR_SUCCESS || !IsUsbNode(node))) return {};
  std::wstring strLocation;
  if (!ReadStringProperty(node, CM_DRP_LOCATION_INFORMATION, strLocation) || strLocation.rfind(L"Port_#", 0) != 0)
    return {};
  std::string strPort;
  for (wchar_t wc : strLocation) strPort.push_back(wc > L' ' && wc < 0x7F ? static_cast<char>(wc) : '?');
  return strPort;
}
