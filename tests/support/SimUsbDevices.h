#pragma once

#include <optional>
#include <string>

#include "sim/SimHidBus.h"

// A KT-7R terminal as the simulated bus presents it.
inline CSimHidDeviceSpec TerminalSpec(const std::string& strPath, std::optional<std::wstring> strProduct,
                                      std::optional<std::wstring> strSerial) {
  CSimHidDeviceSpec spec;
  spec.m_strPath = strPath;
  spec.m_strProduct = std::move(strProduct);
  spec.m_strSerial = std::move(strSerial);
  return spec;
}

// Some other HID device: a keyboard, say.
inline CSimHidDeviceSpec OtherDeviceSpec(const std::string& strPath, uint16_t nVendorId, uint16_t nProductId) {
  CSimHidDeviceSpec spec;
  spec.m_strPath = strPath;
  spec.m_nVendorId = nVendorId;
  spec.m_nProductId = nProductId;
  spec.m_strProduct = L"KT-7R";
  spec.m_strSerial = L"999";
  return spec;
}
