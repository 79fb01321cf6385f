#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Whether the bytes are well-formed UTF-8: shortest forms only, no
// surrogates, nothing above U+10FFFF.
inline bool IsValidUtf8(std::string_view str) {
  size_t i = 0;
  while (i < str.size()) {
    const auto c = static_cast<uint8_t>(str[i]);
    size_t nMore;
    uint32_t nMin;
    uint32_t nCode;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      nMore = 1, nMin = 0x80, nCode = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
      nMore = 2, nMin = 0x800, nCode = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
      nMore = 3, nMin = 0x10000, nCode = c & 0x07u;
    } else {
      return false;
    }
    if (str.size() - i <= nMore) return false;  // cut short
    for (size_t k = 1; k <= nMore; ++k) {
      const auto d = static_cast<uint8_t>(str[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      nCode = (nCode << 6) | (d & 0x3Fu);
    }
    if (nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return false;
    i += nMore + 1;
  }
  return true;
}
